// Demo: every shipped model with its solvers, ending with the summary table.
// The models are copied to TMPDIR/narvel_demos, where the .sol files are written.

function run_all_demo_()
    here = get_absolute_file_path("run_all.dem.sce");
    if ~exists("ampl_init") | ~exists("narvel_ipm") then
        exec(here + "../loader.sce", -1);
    end
    narvel_run_demos(here + "models", TMPDIR + "/narvel_demos");
endfunction
run_all_demo_();
clear run_all_demo_;
