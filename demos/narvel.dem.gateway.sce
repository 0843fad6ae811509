// The narvel demos, for demo_gui() (registered by etc/narvel.start with add_demo).

function subdemolist = narvel_demo_gateway_()
    demopath = get_absolute_file_path("narvel.dem.gateway.sce");
    subdemolist = ["optim with bounds on Colville''s function (hs038)", "optim_bounds.dem.sce";
                   "Interior point on hs071", "ipm_hs071.dem.sce";
                   "Interior point on a 5000-variable QP", "ipm_qp.dem.sce";
                   "All shipped models, with the summary table", "run_all.dem.sce"];
    subdemolist(:, 2) = demopath + subdemolist(:, 2);
endfunction
subdemolist = narvel_demo_gateway_();
clear narvel_demo_gateway_;
