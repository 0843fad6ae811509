// Demo: narvel_optim on the shipped model hs038.nl.  The model is copied to TMPDIR, where
// the solver writes its .sol file.

function optim_bounds_demo_()
    here = get_absolute_file_path("optim_bounds.dem.sce");
    if ~exists("ampl_init") | ~exists("narvel_ipm") then
        exec(here + "../loader.sce", -1);
    end
    nl = TMPDIR + "/hs038.nl";
    copyfile(here + "models/hs038.nl", nl);
    res = narvel_optim(nl);
    mprintf("\nnarvel_optim: status %s, objective %.12g, .sol file %s\n", res.status, res.f, res.solfile);
endfunction
optim_bounds_demo_();
clear optim_bounds_demo_;
