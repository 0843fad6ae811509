// Every Scilab function of the library, once. From this list come the C++
// declarations (sci_ampl.h), the table the entry points register
// (gateway.cpp) and, through narvel_functions(), the names the loading and
// unloading scripts use.
//
// F(name, entry point, inputs min, max, outputs min, max, usage text): the
// function sci_<name> serves the Scilab name <name>; a wrong number of
// inputs raises the usage text. A function whose outputs are 0, 0 refuses
// to be asked for a result.
#ifndef NARVEL_FUNCTIONS_H
#define NARVEL_FUNCTIONS_H

#define NARVEL_FUNCTIONS(F)                                                                            \
    F(ampl_free, narvel_, 1, 1, 0, 0, "ampl_free(asl)\n")                                              \
    F(ampl_init, narvel_, 1, 1, 7, 7, "ampl_init: [asl,x,bl,bu,v,cl,cu] = ampl_init(filename)\n")     \
    F(ampl_evalf, narvel_, 2, 2, 1, 2, "[f,c] = ampl_evalf(asl, x)")                                   \
    F(ampl_evalg, narvel_, 2, 2, 1, 2, "[g,Jac] = ampl_evalg(asl,x)\n")                                \
    F(ampl_eval_sp_g, narvel_, 2, 2, 1, 2, "[g,spJac] = ampl_eval_sp_g(asl,x)\n")                      \
    F(ampl_eval_spst_g_rc, narvel_, 2, 2, 1, 2, "[irow,jcol] = ampl_eval_spst_g_rc(asl,x)\n")          \
    F(ampl_eval_spst_g_val, narvel_, 2, 2, 1, 1, "val = ampl_eval_spst_g_val(asl,x)\n")                \
    F(ampl_evalw, narvel_, 2, 2, 1, 1, "W = ampl_evalw(asl, v)\n")                                     \
    F(ampl_eval_sp_w, narvel_, 2, 2, 1, 1, "spW = ampl_eval_sp_w(asl, v)\n")                           \
    F(ampl_write_sol, narvel_, 4, 6, 0, 0,                                                             \
      "ampl_write_sol(asl, 'solution message', x, v [, solve_result_num [, suffixes]])\n")             \
    F(ampl_get_compl, narvel_, 1, 1, 1, 1, "cvar = ampl_get_compl(asl)\n")                             \
    F(ampl_get_type, narvel_, 1, 1, 1, 1, "var_type = ampl_get_type(asl)\n")                           \
    F(ampl_get_size, narvel_, 1, 1, 1, 1, "info = ampl_get_size(asl)\n")                               \
    F(ampl_eval_spst_w_rc, narvel_w_, 2, 2, 1, 2, "[irow,jcol] = ampl_eval_spst_w_rc(asl, v)\n")       \
    F(ampl_eval_spst_w_val, narvel_w_, 2, 2, 1, 1, "val = ampl_eval_spst_w_val(asl, v)\n")             \
    F(narvel_functions, narvel_, 0, 0, 1, 1, "names = narvel_functions()\n")                           \
    F(ampl_get_info, narvel_, 1, 1, 1, 1, "info = ampl_get_info(asl)\n")                              \
    F(ampl_set_objective, narvel_, 2, 2, 0, 0, "ampl_set_objective(asl, k)\n")                        \
    F(ampl_get_suffix, narvel_, 2, 3, 1, 1, "s = ampl_get_suffix(asl, name [, kind])\n")              \
    F(ampl_eval_sp_w_at, narvel_, 3, 4, 1, 1, "W = ampl_eval_sp_w_at(asl, x, v [, sigma])\n")         \
    F(ampl_eval_spst_w_at, narvel_, 3, 4, 1, 3, "[irow,jcol,val] = ampl_eval_spst_w_at(asl, x, v [, sigma])\n") \
    F(ampl_eval_hv, narvel_, 4, 5, 1, 1, "hv = ampl_eval_hv(asl, x, v, d [, sigma])\n")                \
    F(ampl_eval_jv, narvel_, 3, 3, 1, 1, "jv = ampl_eval_jv(asl, x, d)\n")                             \
    F(ampl_eval_jtv, narvel_, 3, 3, 1, 1, "jtv = ampl_eval_jtv(asl, x, w)\n")

#endif
