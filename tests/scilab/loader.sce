// The loader, run from another folder: the library found from the loader's
// own place (beside the built library, and the source tree's loader through
// NARVEL_LIBRARY); every function of the library's own list callable;
// loading twice works; unloading leaves handles harmless.
exec(get_absolute_file_path("loader.sce") + "narvel_test.sci", -1);

mkdir(NT_TMP + "/cwd");
cd(NT_TMP + "/cwd");
names = ["ampl_free"; "ampl_init"; "ampl_evalf"; "ampl_evalg"; "ampl_eval_sp_g"; ..
         "ampl_eval_spst_g_rc"; "ampl_eval_spst_g_val"; "ampl_evalw"; "ampl_eval_sp_w"; ..
         "ampl_write_sol"; "ampl_get_compl"; "ampl_get_type"; "ampl_get_size"; ..
         "ampl_eval_spst_w_rc"; "ampl_eval_spst_w_val"; "narvel_functions"; "ampl_get_info"; ..
         "ampl_set_objective"; "ampl_get_suffix"; "ampl_eval_sp_w_at"; "ampl_eval_spst_w_at"; ..
         "ampl_eval_hv"; "ampl_eval_jv"; "ampl_eval_jtv"];
for k = 1:size(names, 1)
    nt_ok(~exists(names(k)), names(k) + " is not there before loading");
end

// Each name reaches its own function: a call with too many inputs raises
// that function's usage text.
function check_callable(label)
    nt_eq(narvel_functions(), names, label + ": the library lists its functions");
    for k = 1:size(names, 1)
        nt_ok(exists(names(k)) == 1, label + ": " + names(k) + " exists");
        [txt, ierr, msg] = nt_run(names(k) + "(1, 2, 3, 4, 5, 6, 7)");
        nt_ok(ierr == 77 & strindex(msg, names(k) + "(") <> [], label + ": " + names(k) + " is its own function (" + msg + ")");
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
// The source tree's loader, pointed at this build's library.
setenv("NARVEL_LIBRARY", getenv("NARVEL_TEST_LIBRARY"));
exec(getenv("NARVEL_TEST_SOURCE") + "/loader/loader.sce", -1);
check_callable("source loader");
setenv("NARVEL_LIBRARY", NT_TMP + "/no_such_library.so");
[txt, ierr, msg] = nt_run("exec(getenv(''NARVEL_TEST_SOURCE'') + ''/loader/loader.sce'', -1)");
nt_ok(ierr <> 0 & strindex(msg, "no_such_library.so") <> [], "a wrong NARVEL_LIBRARY is reported (" + msg + ")");
nt_ok(exists("narvel_load_") == 0, "the loader leaves no helper behind");

// An entry point registers only its own functions.
lib = getenv("NARVEL_TEST_LIBRARY");
clearfun("ampl_eval_spst_w_rc");
addinter(lib, "narvel_", ["not_a_function"; "ampl_eval_spst_w_rc"]);
nt_ok(~exists("not_a_function") & ~exists("ampl_eval_spst_w_rc"), "names outside an entry point''s functions register nothing");
addinter(lib, "narvel_w_", "ampl_eval_spst_w_rc");
nt_ok(exists("ampl_eval_spst_w_rc") == 1, "a single name registers that function");

// Unloading clears the functions; a handle kept across it is still released
// safely when it goes, and loading again works.
setenv("NARVEL_LIBRARY", getenv("NARVEL_TEST_LIBRARY"));
exec(getenv("NARVEL_TEST_SOURCE") + "/etc/narvel.quit", -1);
for k = 1:size(names, 1)
    nt_ok(~exists(names(k)), names(k) + " is gone after narvel.quit");
end
kept = list(hk);
clear hk kept
exec(getenv("NARVEL_TEST_LOADER"), -1);
check_callable("loaded again after narvel.quit");
nt_done();
