// Builds narvel: configures and runs the CMake build of the gateway library.
//
//   exec builder.sce;                      (in the project's root folder)
//   exec("/path/to/narvel/builder.sce", -1);
//
// The build folder is the environment variable NARVEL_BUILD_DIR when it is set,
// else build/ in the project's root.  Needs cmake and a C++20 compiler.

function narvel_build_(root)
    builddir = getenv("NARVEL_BUILD_DIR", root + "build");
    jobs = getenv("NARVEL_BUILD_JOBS", "8");
    mprintf("narvel: building in %s\n", builddir);
    cmd = msprintf("cmake -S ""%s"" -B ""%s"" -DNARVEL_BENCH=OFF > ""%s"" 2>&1", ..
                   root, builddir, TMPDIR + "/narvel_cmake.log");
    if host(cmd) <> 0 then
        mprintf("%s\n", mgetl(TMPDIR + "/narvel_cmake.log"));
        error("narvel: cmake could not configure the build (log above).");
    end
    cmd = msprintf("cmake --build ""%s"" -j%s --target narvel", builddir, jobs);
    if host(cmd) <> 0 then
        error("narvel: the build failed (messages above).");
    end
    mprintf("narvel: built %s\n", builddir + "/lib/libnarvel.so");
endfunction

narvel_build_(get_absolute_file_path("builder.sce"));
clear narvel_build_;
