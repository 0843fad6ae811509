/* The AMPL function-library interface: the records a host hands to a
   library of imported functions, as the libraries are compiled against them
   (field order and C types are the binary interface). A library exports
   void funcadd_ASL(AmplExports *ae) and registers each of its functions with
   ae->Addfunc; every call of a function receives an arglist.

   C and C++; the engine (funcs_load.cpp, funcs_call.cpp) and the test
   library (tests/fixtures) use it. */
#ifndef NARVEL_FUNCADD_H
#define NARVEL_FUNCADD_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef double real;
typedef struct AmplExports AmplExports;
typedef struct arglist arglist;
typedef struct TMInfo TMInfo;     /* the host's handle for Tempmem */
typedef struct AuxInfo AuxInfo;   /* AMPL's; hosts give none */
typedef struct TableInfo TableInfo;
typedef struct cryptblock cryptblock;

typedef real ufunc(arglist *al);
typedef void Exitfunc(void *v);
typedef void RandSeedSetter(void *v, unsigned long seed);
typedef int TableHandler(AmplExports *ae, TableInfo *ti);

/* Addfunc's type bits. */
enum {
    FUNCADD_REAL_VALUED = 0,
    FUNCADD_STRING_ARGS = 1,
    FUNCADD_STRING_VALUED = 2, /* AMPL only */
    FUNCADD_RANDOM_VALUED = 4, /* AMPL only */
    FUNCADD_OUTPUT_ARGS = 16   /* AMPL only */
};

/* One call: its arguments and where the function puts its partials. */
struct arglist {
    int n;             /* arguments */
    int nr;            /* numeric arguments */
    int *at;           /* per argument: >= 0 its index in ra, < 0 a string at sa[-(at + 1)] */
    real *ra;          /* numeric arguments */
    const char **sa;   /* string arguments */
    real *derivs;      /* null, or nr first partials to fill */
    real *hes;         /* null, or the packed upper triangle: hes[i + j*(j+1)/2], i <= j; zeroed */
    char *dig;         /* null, or per numeric argument: nonzero = its partials are not used */
    void *funcinfo;    /* from Addfunc */
    AmplExports *AE;
    void *f;           /* host's */
    void *tva;         /* host's */
    char *Errmsg;      /* set by the function on failure: leading ' first, " second derivatives */
    TMInfo *TMI;       /* for Tempmem */
    char *Private;
    int nin, nout, nsin, nsout; /* AMPL commands only */
};

struct AmplExports {
    FILE *StdErr;
    void (*Addfunc)(const char *name, ufunc *f, int type, int nargs, void *funcinfo, AmplExports *ae);
    long ASLdate;
    int (*FprintF)(FILE *, const char *, ...);
    int (*PrintF)(const char *, ...);
    int (*SprintF)(char *, const char *, ...);
    int (*VfprintF)(FILE *, const char *, va_list);
    int (*VsprintF)(char *, const char *, va_list);
    double (*Strtod)(const char *, char **);
    cryptblock *(*Crypto)(char *key, size_t scrbytes);
    char *asl;
    void (*AtExit)(AmplExports *ae, Exitfunc *f, void *v);
    void (*AtReset)(AmplExports *ae, Exitfunc *f, void *v);
    char *(*Tempmem)(TMInfo *tmi, size_t n);
    void (*Add_table_handler)(TableHandler *db_read, TableHandler *db_write, char *handler_info, int flags,
                              void *vinfo);
    char *Private;
    void (*Qsortv)(void *base, size_t n, size_t size, int (*cmp)(const void *, const void *, void *), void *arg);
    FILE *StdIn;
    FILE *StdOut;
    void (*Clearerr)(FILE *);
    int (*Fclose)(FILE *);
    FILE *(*Fdopen)(int, const char *);
    int (*Feof)(FILE *);
    int (*Ferror)(FILE *);
    int (*Fflush)(FILE *);
    int (*Fgetc)(FILE *);
    char *(*Fgets)(char *, int, FILE *);
    int (*Fileno)(FILE *);
    FILE *(*Fopen)(const char *, const char *);
    int (*Fputc)(int, FILE *);
    int (*Fputs)(const char *, FILE *);
    size_t (*Fread)(void *, size_t, size_t, FILE *);
    FILE *(*Freopen)(const char *, const char *, FILE *);
    int (*Fscanf)(FILE *, const char *, ...);
    int (*Fseek)(FILE *, long, int);
    long (*Ftell)(FILE *);
    size_t (*Fwrite)(const void *, size_t, size_t, FILE *);
    int (*Pclose)(FILE *);
    void (*Perror)(const char *);
    FILE *(*Popen)(const char *, const char *);
    int (*Puts)(const char *);
    void (*Rewind)(FILE *);
    int (*Scanf)(const char *, ...);
    void (*Setbuf)(FILE *, char *);
    int (*Setvbuf)(FILE *, char *, int, size_t);
    int (*Sscanf)(const char *, const char *, ...);
    char *(*Tempnam)(const char *, const char *);
    FILE *(*Tmpfile)(void);
    char *(*Tmpnam)(char *);
    int (*Ungetc)(int, FILE *);
    AuxInfo *AI;
    char *(*Getenv)(const char *);
    void (*Breakfunc)(int, void *);
    char *Breakarg;
    /* From ASLdate 20020501 on: */
    int (*SnprintF)(char *, size_t, const char *, ...);
    int (*VsnprintF)(char *, size_t, const char *, va_list);
    void (*Addrand)(const char *name, ufunc *f, ufunc *icdf, int type, int nargs, void *funcinfo, AmplExports *ae);
    void (*Addrandinit)(AmplExports *ae, RandSeedSetter *setter, void *v);
};

/* What a library exports. */
typedef void Funcadd(AmplExports *ae);

#ifdef __cplusplus
}
#endif

#endif
