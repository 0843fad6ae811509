// Ten thousand ampl_init / ampl_free cycles in one process do not grow it;
// neither do ten thousand loads that fail (a rejected file, a missing one).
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
nt_done();
