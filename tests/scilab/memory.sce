// Ten thousand ampl_init / ampl_free cycles in one process do not grow it;
// neither do ten thousand loads that fail (a rejected file, a missing one),
// nor handles that are dropped without ampl_free (overwritten in a loop,
// local to a function, kept in a list that goes).
exec(get_absolute_file_path("memory.sce") + "narvel_test.sci", -1);
nt_load();

stub = nt_fixture("gw_trap");
bad = nt_fixture("gw_badbody");
function cycles(n)
    for i = 1:n
        [h, x, bl, bu, v, cl, cu] = ampl_init(stub);
        f = ampl_evalf(h, x);
        ampl_free(h);
    end
endfunction
function failed_loads(n)
    for i = 1:n
        try
            [h, x, bl, bu, v, cl, cu] = ampl_init(bad);
        catch
        end
        try
            [h, x, bl, bu, v, cl, cu] = ampl_init(stub + "_absent");
        catch
        end
    end
endfunction

cycles(1000);
before = nt_rss();
cycles(10000);
grown = nt_rss() - before;
mprintf("resident memory grew by %d kB over 10000 cycles\n", grown);
nt_ok(grown < 96, "10000 ampl_init / ampl_free cycles (grew " + string(grown) + " kB)");

failed_loads(1000);
before = nt_rss();
failed_loads(5000);
grown = nt_rss() - before;
mprintf("resident memory grew by %d kB over 10000 failed loads\n", grown);
nt_ok(grown < 96, "10000 failed loads (grew " + string(grown) + " kB)");

// A larger model, so that a handle that kept its problem would show (about
// 1 MB each, 300 MB and more in all). Every value referring to the problem
// goes: the problem goes. The allowance (32 MB) leaves room for the heap's
// own growth on a loaded machine (5 MB was seen).
big = NT_TMP + "/lsq";
copyfile(getenv("NARVEL_TEST_SOURCE") + "/demos/models/lsq3000.nl", big + ".nl");
function overwritten(n)
    for i = 1:n
        [h, x, bl, bu, v, cl, cu] = ampl_init(big);
        g = ampl_evalg(h, x);
    end
endfunction
function one_local(k)
    [h, x, bl, bu, v, cl, cu] = ampl_init(big);
    W = ampl_eval_sp_w(h, v);
endfunction
function in_lists(n)
    for i = 1:n
        [h, x, bl, bu, v, cl, cu] = ampl_init(big);
        l = list(h, struct("p", h));
        h = 0;
    end
endfunction
overwritten(20);
before = nt_rss();
overwritten(1000);
grown = nt_rss() - before;
mprintf("resident memory grew by %d kB over 1000 overwritten handles\n", grown);
nt_ok(grown < 32768, "1000 handles overwritten without ampl_free (grew " + string(grown) + " kB)");
before = nt_rss();
for i = 1:1000
    one_local(i);
end
grown = nt_rss() - before;
mprintf("resident memory grew by %d kB over 1000 handles local to a function\n", grown);
nt_ok(grown < 32768, "1000 handles local to a function (grew " + string(grown) + " kB)");
before = nt_rss();
in_lists(300);
grown = nt_rss() - before;
mprintf("resident memory grew by %d kB over 300 handles in lists\n", grown);
nt_ok(grown < 32768, "300 handles kept in lists that go (grew " + string(grown) + " kB)");
nt_done();
