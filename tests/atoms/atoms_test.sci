// What tests/atoms/install.sce and remove.sce share.

function atoms_check(ok, what)
    if ~ok then
        error(what);
    end
endfunction

// Stops unless SCI and SCIHOME are in the scratch folder NARVEL_ATOMS_SCRATCH:
// nothing may reach the real Scilab tree or the user's settings.
function atoms_check_scratch()
    scratch = getenv("NARVEL_ATOMS_SCRATCH", "");
    atoms_check(scratch <> "", "NARVEL_ATOMS_SCRATCH is not set");
    atoms_check(strindex(SCI, scratch) == 1, "SCI is not the scratch Scilab: " + SCI);
    atoms_check(strindex(SCIHOME, scratch) == 1, "SCIHOME is not in the scratch folder: " + SCIHOME);
endfunction

// The folder of the installed toolbox, which must be in the "user" section.
function path = atoms_installed_path(name)
    installed = atomsGetInstalled();
    k = find(installed(:, 1) == name);
    atoms_check(size(k, "*") == 1, msprintf("%s is installed %d times", name, size(k, "*")));
    atoms_check(installed(k, 3) == "user", name + " is not in the user section");
    // ATOMS keeps the folder as SCIHOME/...
    path = pathconvert(strsubst(installed(k, 4), "/^SCIHOME\//", SCIHOME + "/", "r"), %f);
    atoms_check(strindex(path, SCIHOME) == 1 & isdir(path), name + " is not installed in SCIHOME: " + path);
endfunction
