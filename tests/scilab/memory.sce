// Ten thousand ampl_init / ampl_free cycles in one process do not grow it.
exec(get_absolute_file_path("memory.sce") + "narvel_test.sci", -1);
nt_load();

stub = nt_fixture("gw_trap");
function cycles(n)
    for i = 1:n
        [h, x, bl, bu, v, cl, cu] = ampl_init(stub);
        f = ampl_evalf(h, x);
        ampl_free(h);
    end
endfunction
cycles(1000);
before = nt_rss();
cycles(10000);
grown = nt_rss() - before;
mprintf("resident memory grew by %d kB over 10000 cycles\n", grown);
nt_ok(grown < 96, "10000 ampl_init / ampl_free cycles (grew " + string(grown) + " kB)");
nt_done();
