// atomsRemove of the toolbox that install.sce installed, in a session started
// without ATOMS's autoload (a loaded toolbox is only removed at the next start):
// afterwards ATOMS knows no narvel and its folder is gone.

exec(get_absolute_file_path("remove.sce") + "atoms_test.sci", -1);
atoms_check_scratch();
atoms_check(atomsIsInstalled("narvel"), "narvel is not installed");
atoms_check(~atomsIsLoaded("narvel"), "narvel is loaded");
path = atoms_installed_path("narvel");
atomsRemove("narvel", "user");
atoms_check(~atomsIsInstalled("narvel"), "atomsRemove left narvel installed");
atoms_check(~isdir(path), "atomsRemove left " + path);
atoms_check(~isdir(SCIHOME + "/atoms/narvel"), "atomsRemove left " + SCIHOME + "/atoms/narvel");
mprintf("remove.sce: PASS\n");
exit(0);
