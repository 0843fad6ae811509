// Demo: narvel_ipm on the shipped model qp5000.nl.  The model is copied to TMPDIR, where
// the solver writes its .sol file.

function ipm_qp_demo_()
    here = get_absolute_file_path("ipm_qp.dem.sce");
    if ~exists("ampl_init") | ~exists("narvel_ipm") then
        exec(here + "../loader.sce", -1);
    end
    nl = TMPDIR + "/qp5000.nl";
    copyfile(here + "models/qp5000.nl", nl);
    res = narvel_ipm(nl);
    mprintf("\nnarvel_ipm: status %s, objective %.12g, .sol file %s\n", res.status, res.f, res.solfile);
endfunction
ipm_qp_demo_();
clear ipm_qp_demo_;
