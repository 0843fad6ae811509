// The loader, run from another folder: the library found from the loader's
// own place (beside the built library, and the source tree's loader through
// NARVEL_LIBRARY); all fifteen functions callable; loading twice works.
exec(get_absolute_file_path("loader.sce") + "narvel_test.sci", -1);

mkdir(NT_TMP + "/cwd");
cd(NT_TMP + "/cwd");
names = ["ampl_free"; "ampl_init"; "ampl_evalf"; "ampl_evalg"; "ampl_eval_sp_g"; ..
         "ampl_eval_spst_g_rc"; "ampl_eval_spst_g_val"; "ampl_evalw"; "ampl_eval_sp_w"; ..
         "ampl_write_sol"; "ampl_get_compl"; "ampl_get_type"; "ampl_get_size"; ..
         "ampl_eval_spst_w_rc"; "ampl_eval_spst_w_val"];
for k = 1:size(names, 1)
    nt_ok(~exists(names(k)), names(k) + " is not there before loading");
end

// Each name reaches its own function: its usage text for a call without arguments.
function check_callable(label)
    usage = ["ampl_free(asl)"; "ampl_init: [asl,x,bl,bu,v,cl,cu] = ampl_init(filename)"; ..
             "[f,c] = ampl_evalf(asl, x)"; "[g,Jac] = ampl_evalg(asl,x)"; ..
             "[g,spJac] = ampl_eval_sp_g(asl,x)"; "[irow,jcol] = ampl_eval_spst_g_rc(asl,x)"; ..
             "val = ampl_eval_spst_g_val(asl,x)"; "W = ampl_evalw(asl, v)"; ..
             "spW = ampl_eval_sp_w(asl, v)"; "ampl_write_sol(asl, ''solution message'', x, v)"; ..
             "cvar = ampl_get_compl(asl)"; "var_type = ampl_get_type(asl)"; "info = ampl_get_size(asl)"; ..
             "[irow,jcol] = ampl_eval_spst_w_rc(asl, v)"; "val = ampl_eval_spst_w_val(asl, v)"];
    for k = 1:size(names, 1)
        nt_ok(exists(names(k)) == 1, label + ": " + names(k) + " exists");
        cmd = names(k) + "()";
        if names(k) == "ampl_get_size" then
            cmd = "ampl_get_size(1, 2)";  // the handle comes first
            nt_raises(cmd, 999, "ampl_get_size: Wrong type for input argument #1: A pointer expected.", label + ": ampl_get_size");
            continue
        end
        if names(k) == "ampl_eval_spst_w_rc" then
            cmd = "[a, b] = ampl_eval_spst_w_rc()";
        end
        if names(k) == "ampl_init" then
            cmd = "[a, b, c, d, e, f, g] = ampl_init()";
        end
        [txt, ierr] = nt_run(cmd);
        e = usage(k);
        if k <> 3 then
            e = e + NL;
        end
        nt_eq(txt, e, label + ": " + names(k) + " prints its usage text");
    end
    [h, x, u3, u4, u5, u6, u7] = ampl_init(nt_fixture("gw_trap"));
    nt_close(ampl_evalf(h, x), 2, 1e-14, label + ": a problem loads and evaluates");
    [r, c] = ampl_eval_spst_w_rc(h, [1; 1]);
    nt_eq(size(r, 1), size(ampl_eval_spst_w_val(h, [1; 1]), 1), label + ": the Hessian triplets");
    ampl_free(h);
endfunction

exec(getenv("NARVEL_TEST_LOADER"), -1);
check_callable("loader beside the library");
[hk, xk, u3, u4, u5, u6, u7] = ampl_init(nt_fixture("gw_trap"));
exec(getenv("NARVEL_TEST_LOADER"), -1);
check_callable("loaded twice");
nt_close(ampl_evalf(hk, xk), 2, 1e-14, "a problem loaded before the second load stays usable");
ampl_free(hk);
// The source tree's loader, pointed at this build's library.
setenv("NARVEL_LIBRARY", getenv("NARVEL_TEST_LIBRARY"));
exec(getenv("NARVEL_TEST_SOURCE") + "/loader/loader.sce", -1);
check_callable("source loader");
setenv("NARVEL_LIBRARY", NT_TMP + "/no_such_library.so");
[txt, ierr, msg] = nt_run("exec(getenv(''NARVEL_TEST_SOURCE'') + ''/loader/loader.sce'', -1)");
nt_ok(ierr <> 0 & strindex(msg, "no_such_library.so") <> [], "a wrong NARVEL_LIBRARY is reported (" + msg + ")");
nt_ok(exists("narvel_load_") == 0, "the loader leaves no helper behind");

// An entry point registers only the names of its own table.
lib = getenv("NARVEL_TEST_LIBRARY");
addinter(lib, "narvel_", ["not_a_row"; "ampl_eval_spst_w_rc_x"]);
nt_ok(~exists("not_a_row") & ~exists("ampl_eval_spst_w_rc_x"), "names outside the table register nothing");
addinter(lib, "narvel_w_", "ampl_get_size_w");
nt_ok(~exists("ampl_get_size_w"), "the second table has two rows only");
nt_done();
