// Loads narvel into Scilab: the gateway library, the demo solvers and the demos.
//
//   exec loader.sce;                       (in the project's root folder)
//   exec("/path/to/narvel/loader.sce", -1);
//
// In a source tree, run builder.sce once before.  The library is taken from
// NARVEL_LIBRARY when it is set, else from the build folder NARVEL_BUILD_DIR (as
// builder.sce uses it), else from lib/ (the toolbox as ATOMS installs it), else from
// build/ in the project's root (see loader/loader.sce).
exec(get_absolute_file_path("loader.sce") + "etc/narvel.start", -1);
