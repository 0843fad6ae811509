// Real models from the corpus against the reference evaluations of the real
// ASL (gjh_asl_json): sizes, starting point and bounds, values, gradient,
// Jacobian in every form, Hessian of the Lagrangian, kinds, complementarity.
// Skipped (status 77) when the corpus is absent; with the corpus there, each
// model and its reference must be in it.
exec(get_absolute_file_path("corpus.sce") + "narvel_test.sci", -1);
if NT_CORPUS == "" | ~isdir(NT_CORPUS) then
    mprintf("model corpus not found: skipped\n");
    exit(77);
end
nt_load();
TOL = 1e-9;

// Reads a gjh_asl_json file into leaves: path(k) ("a/b/c") has text value(k).
function [path, value] = gjh_read(file)
    t = mgetl(file);
    path = []; value = [];
    stack = [];
    for k = 1:size(t, 1)
        l = stripblanks(t(k));
        [s1, e1, mt, tok] = regexp(l, "/^""([^""]*)"": *(.*)$/");
        if s1 <> [] then
            key = tok(1, 1);
            rest = tok(1, 2);
            if rest == "{" | rest == "[" then
                stack = [stack; key];
            else
                if part(rest, length(rest)) == "," then
                    rest = part(rest, 1:length(rest) - 1);
                end
                path = [path; strcat([stack; key], "/")];
                value = [value; rest];
            end
        elseif part(l, 1) == "}" | part(l, 1) == "]" then
            if stack <> [] then
                stack($) = [];
            end
        end
    end
endfunction

function x = gjh_num(s)
    s = strsubst(strsubst(s, "[", ""), "]", "");
    parts = strsplit(s, ",");
    x = [];
    for p = parts'
        p = stripblanks(p);
        if p == "Infinity" then
            x = [x %inf];
        elseif p == "-Infinity" then
            x = [x -%inf];
        else
            x = [x strtod(p)];
        end
    end
endfunction

// The leaves directly under prefix: their last path component and value.
function [keys, vals] = gjh_under(path, value, prefix)
    keys = []; vals = [];
    n = length(prefix) + 1;
    for k = 1:size(path, 1)
        if part(path(k), 1:n) == prefix + "/" then
            rest = part(path(k), n + 1:length(path(k)));
            if strindex(rest, "/") == [] then
                keys = [keys; rest];
                vals = [vals; value(k)];
            end
        end
    end
endfunction

function v = gjh_vector(path, value, prefix, n, dflt)
    v = dflt * ones(n, 1);
    [keys, vals] = gjh_under(path, value, prefix);
    for k = 1:size(keys, 1)
        v(strtod(keys(k)) + 1) = gjh_num(vals(k));
    end
endfunction

// Entries "i_j" under prefix as a dense m x n matrix and as (i, j) pairs, 1-based.
function [M, ij] = gjh_matrix(path, value, prefix, m, n)
    M = zeros(m, n);
    ij = zeros(0, 2);
    [keys, vals] = gjh_under(path, value, prefix);
    for k = 1:size(keys, 1)
        p = strtod(strsplit(keys(k), "_")) + 1;
        M(p(1), p(2)) = gjh_num(vals(k));
        ij = [ij; p'];
    end
endfunction

// The 1-based complementing variable of each constraint, from a text file's r segment.
function cv = text_cvar(file, n_con)
    t = mgetl(file);
    r = find(t == "r");
    cv = zeros(n_con, 1);
    for i = 1:n_con
        f = strtod(strsplit(stripblanks(t(r + i)), " "));
        if f(1) == 5 then
            cv(i) = f(3);
        end
    end
endfunction

STATS = ["nbv", "no. of linear binary variables"
         "niv", "no. of linear non-binary integer variables"
         "nlc", "total no. of nonlinear constraints"
         "n_eqn", "number of equality constraints or -1 if unknown (ampl prior to 19970627)"
         "n_cc", "total complementarity conditions"
         "nlcc", "nonlinear complementarity conditions"
         "nlnc", "no. of nonlinear network constraints"
         "nlo", "no. of nonlinear objectives"
         "nlvb", "no. of nonlinear variables in both constraints and objectives"
         "nlvc", "no. of nonlinear variables in constraints"
         "nlvo", "no. of nonlinear variables in objectives"
         "nlvbi", "integer nonlinear variables in both constraints and objectives"
         "nlvci", "integer nonlinear vars just in constraints"
         "nlvoi", "integer nonlinear vars just in objectives"
         "nwv", "no. of (linear) network variables (arcs)"
         "nzc", "no. of nonzeros in constraints'' Jacobian"
         "nzo", "no. of nonzeros in all objective gradients"
         "n_var", "total no. of variables"
         "n_con", "total no. of constraints"
         "n_obj", "total no. of objectives"
         "n_lcon", "no. of logical constraints"];

// model, whether the file has no objective (its reference has a dummy one)
models = ["amplnlreader/hs033", "no"; "amplnlreader/hs13", "no"; "amplnlreader/bard1", "no";
          "minotaur/alan", "no"; "os/bonminEx1", "no"; "ampl-mp/nash1", "yes";
          "couenne/ex1223", "no"; "ampl-mp/sched1", "no"; "amplnlreader/hs6max", "no";
          "minotaur/synthes3", "no"];
for km = 1:size(models, 1)
    name = models(km, 1);
    nofile = NT_CORPUS + "/" + name + ".nl";
    if ~isfile(nofile) | ~isfile(nofile + ".gjh.json") then
        nt_fail(name + ": model or reference missing from the corpus");
        continue
    end
    base = basename(name);
    copyfile(nofile, NT_TMP + "/" + base + ".nl");
    [h, x0, bl, bu, v0, cl, cu] = ampl_init(NT_TMP + "/" + base);
    [path, value] = gjh_read(nofile + ".gjh.json");
    stat = [];
    for k = 1:size(STATS, 1)
        stat(k) = gjh_num(value(path == "problem statistics/" + STATS(k, 2)));
    end
    if models(km, 2) == "yes" then
        stat(20) = 0;  // the reference's objective is a stand-in
    end
    n = stat(18); m = stat(19);

    // Sizes and kinds.
    info = ampl_get_size(h);
    got = [];
    for e = 2:22
        got = [got; double(getfield(e, info))];
    end
    nt_eq(got, stat, name + ": ampl_get_size");
    M = max(stat(10), stat(11));
    kinds = emptystr();
    for j = 1:n
        if j <= M then
            kinds = kinds + "n";
        elseif j <= M + stat(15) then
            kinds = kinds + "a";
        elseif j <= n - stat(1) - stat(2) then
            kinds = kinds + "o";
        elseif j <= n - stat(2) then
            kinds = kinds + "b";
        else
            kinds = kinds + "i";
        end
    end
    nt_eq(ampl_get_type(h), kinds, name + ": ampl_get_type");
    if stat(5) == 0 then
        nt_eq(ampl_get_compl(h), -1, name + ": no complementarity");
    elseif part(mgetl(nofile, 1), 1) == "g" then
        nt_eq(ampl_get_compl(h), text_cvar(nofile, m), name + ": ampl_get_compl");
    end

    // Starting point and bounds.
    nt_eq(x0, gjh_vector(path, value, "supplied starting points/primal", n, 0), name + ": x");
    nt_eq(v0, gjh_vector(path, value, "supplied starting points/dual", m, 0), name + ": v");
    [keys, vals] = gjh_under(path, value, "variable bounds");
    B = zeros(n, 2);
    for k = 1:size(keys, 1)
        B(strtod(keys(k)) + 1, :) = gjh_num(vals(k));
    end
    nt_eq([bl bu], B, name + ": variable bounds");
    [keys, vals] = gjh_under(path, value, "constraint bounds");
    C = zeros(m, 2);
    for k = 1:size(keys, 1)
        C(strtod(keys(k)) + 1, :) = gjh_num(vals(k));
    end
    if m > 0 then
        nt_eq([cl cu], C, name + ": constraint bounds");
    end

    // The reference point: supplied values, the assumed value elsewhere.
    ap = gjh_num(value(path == "assumed starting points/primal"));
    x = gjh_vector(path, value, "supplied starting points/primal", n, %nan);
    x(isnan(x)) = ap;
    ev = "initial evaluations/";
    [f, c] = ampl_evalf(h, x);
    fr = 0;
    if models(km, 2) == "no" then
        fr = gjh_num(value(path == ev + "objective function/0/value"));
    end
    nt_close(f, fr, TOL, name + ": f");
    cr = gjh_vector(path, value, ev + "constraints", m, 0);
    if m > 0 then
        nt_close(c, cr, TOL, name + ": c");
    end
    [g, J] = ampl_evalg(h, x);
    gr = gjh_vector(path, value, ev + "objective function/0/gradient", n, 0);
    nt_close(g, gr, TOL, name + ": g");
    [Jr, jij] = gjh_matrix(path, value, ev + "constraints'' jacobian", m, n);
    if m > 0 then
        nt_close(J, Jr, TOL, name + ": Jac");
        [g2, S] = ampl_eval_sp_g(h, x);
        nt_close(full(S), Jr', TOL, name + ": spJac");
        [irow, jcol] = ampl_eval_spst_g_rc(h, x);
        val = ampl_eval_spst_g_val(h, x);
        nt_eq(double([irow jcol]), jij, name + ": the Jacobian structure in the reference''s order");
        nt_close(val, matrix(Jr(jij(:, 1) + (jij(:, 2) - 1) * m), -1, 1), TOL, name + ": Jacobian triplet values");
    end

    // Hessian of the Lagrangian at x, with the reference's multipliers.
    refs = [".gjh.json"; ".gjh-y1.json"];
    for kr = 1:2
        if ~isfile(nofile + refs(kr)) then
            continue
        end
        [path, value] = gjh_read(nofile + refs(kr));
        ad = gjh_num(value(path == "assumed starting points/dual"));
        y = gjh_vector(path, value, "supplied starting points/dual", m, %nan);
        y(isnan(y)) = ad;
        f = ampl_evalf(h, x);
        [Wr, wij] = gjh_matrix(path, value, ev + "objective function/0/lagrangian hessian", n, n);
        W = ampl_evalw(h, y);
        nt_close(W, Wr, TOL, name + refs(kr) + ": W");
        nt_close(full(ampl_eval_sp_w(h, y)), Wr, TOL, name + refs(kr) + ": spW");
        [irow, jcol] = ampl_eval_spst_w_rc(h, y);
        val = ampl_eval_spst_w_val(h, y);
        if size(val, "*") > 0 then
            nt_close(val, matrix(Wr(double(irow) + (double(jcol) - 1) * n), -1, 1), TOL, name + refs(kr) + ": Hessian triplets");
        end
        // Every reference nonzero lies in the pattern.
        P = zeros(n, n);
        if size(irow, "*") > 0 then
            P(double(irow) + (double(jcol) - 1) * n) = 1;
        end
        outside = Wr(P == 0);
        nt_ok(isempty(outside) | ~or(outside <> 0), name + refs(kr) + ": the pattern covers the nonzeros (" + sci2exp(outside(outside <> 0)) + ")");
    end

    // The .sol file: binary for a binary model in this machine's order.
    ampl_write_sol(h, "corpus", x, zeros(m, 1));
    fd = mopen(NT_TMP + "/" + base + ".sol", "rb");
    head = mget(10, "uc", fd);
    mclose(fd);
    if part(mgetl(nofile, 1), 1) == "b" then
        nt_eq(head, [6 0 0 0 ascii("binary")], name + ": binary .sol");
    else
        nt_eq(head(1:6), ascii("corpus"), name + ": text .sol");
    end
    ampl_free(h);
end
nt_done();
