// Loads narvel's gateway library and makes its Scilab functions callable.
//
//   exec("path/to/loader.sce", -1);
//
// The library is looked for, in this order: the file named by the environment
// variable NARVEL_LIBRARY; libnarvel.so beside this script; ../lib/ (an
// installed tree); the build folders of a source tree (../build/lib, then the
// most recently built ../build*/lib).

function narvel_load_(here)
    lib = getenv("NARVEL_LIBRARY", "");
    if lib <> "" & ~isfile(lib) then
        error(msprintf("narvel: NARVEL_LIBRARY names %s, which does not exist.", lib));
    end
    if lib == "" then
        tries = [here + "libnarvel.so"; here + "../lib/libnarvel.so"; here + "../build/lib/libnarvel.so"];
        for k = 1:size(tries, "*")
            if isfile(tries(k)) then
                lib = tries(k);
                break;
            end
        end
    end
    if lib == "" then
        newest = -1;
        dirs = findfiles(here + "..", "build*");
        for k = 1:size(dirs, "*")
            f = here + "../" + dirs(k) + "/lib/libnarvel.so";
            if isfile(f) then
                t = fileinfo(f);
                if t(6) > newest then
                    newest = t(6);
                    lib = f;
                end
            end
        end
    end
    if lib == "" then
        error("narvel: libnarvel.so not found; build it (see README) or set NARVEL_LIBRARY.");
    end
    lib = fullpath(lib);

    // Each entry point registers all of its functions when given the module
    // name; narvel_functions() lists them afterwards.
    verbose = ilib_verbose();
    ilib_verbose(0);
    try
        addinter(lib, "narvel_", "narvel");
        addinter(lib, "narvel_w_", "narvel");
    catch
        ilib_verbose(verbose);
        error(lasterror());
    end
    ilib_verbose(verbose);
endfunction

try
    narvel_load_(get_absolute_file_path("loader.sce"));
catch
    clear narvel_load_;
    error(lasterror());
end
clear narvel_load_;
