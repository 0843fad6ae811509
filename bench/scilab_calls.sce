// Cost of a gateway call: 10^4 calls of ampl_evalg on a 10-variable model
// against 10^4 calls of built-ins doing similar work on vectors of the same
// size, timed in the same run (rounds interleaved, median ratio reported).
//
//   build/tools/nlgen/nlgen control 10 /tmp/control10.nl
//   NARVEL_BENCH_MODEL=/tmp/control10.nl scilab-cli -nb -f bench/scilab_calls.sce
//
// NARVEL_LIBRARY chooses the library as for loader.sce.
here = get_absolute_file_path("scilab_calls.sce");
exec(here + "../loader/loader.sce", -1);
model = getenv("NARVEL_BENCH_MODEL", "/tmp/control10.nl");
calls = 10000;
rounds = 7;

[h, x0, bl, bu, v0, cl, cu] = ampl_init(model);
x = x0;
[g, J] = ampl_evalg(h, x);
mprintf("model %s: %d variables, gradient %dx%d, Jacobian %dx%d\n", model, size(x, "*"), ..
        size(g, 1), size(g, 2), size(J, 1), size(J, 2));

names = ["ampl_evalg(h, x)"; "[s, k] = gsort(x)"; "[m, k] = max(x)"; "cumsum(x)"; "sin(x)"];
t = zeros(rounds, size(names, "*"));
for r = 1:rounds
    tic(); for i = 1:calls, [g, J] = ampl_evalg(h, x); end; t(r, 1) = toc();
    tic(); for i = 1:calls, [s, k] = gsort(x); end; t(r, 2) = toc();
    tic(); for i = 1:calls, [m, k] = max(x); end; t(r, 3) = toc();
    tic(); for i = 1:calls, y = cumsum(x); end; t(r, 4) = toc();
    tic(); for i = 1:calls, y = sin(x); end; t(r, 5) = toc();
end
ampl_free(h);

med = zeros(1, size(names, "*"));
for c = 1:size(names, "*")
    v = gsort(t(:, c), "g", "i");
    med(c) = v(ceil(rounds / 2));
end
mprintf("\n| call (%d times) | median time s | per call us | ampl_evalg / this |\n|---|---:|---:|---:|\n", calls);
for c = 1:size(names, "*")
    ratios = t(:, 1) ./ t(:, c);
    rs = gsort(ratios, "g", "i");
    mprintf("| %s | %.4f | %.2f | %.2f |\n", names(c), med(c), 1e6 * med(c) / calls, rs(ceil(rounds / 2)));
end
exit;
