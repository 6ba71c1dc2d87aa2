#include "reference_blas.hpp"

extern "C" void cblas_dgemm(int layout, int transa, int transb, int m, int n, int k, double alpha, const double* a,
                            int lda, const double* b, int ldb, double beta, double* c, int ldc);
extern "C" void cblas_sgemm(int layout, int transa, int transb, int m, int n, int k, float alpha, const float* a,
                            int lda, const float* b, int ldb, float beta, float* c, int ldc);

namespace qeldo {

namespace {

// The standard C interface's enumerators.
constexpr int kColumnMajor = 102;
constexpr int kNoTranspose = 111;
constexpr int kTranspose = 112;

int transposition(const char* t) { return *t == 'T' || *t == 't' ? kTranspose : kNoTranspose; }

void dgemm(char* transa, char* transb, int* m, int* n, int* k, double* alpha, double* a, int* lda, double* b, int* ldb,
           double* beta, double* c, int* ldc) {
    cblas_dgemm(kColumnMajor, transposition(transa), transposition(transb), *m, *n, *k, *alpha, a, *lda, b, *ldb, *beta,
                c, *ldc);
}

void sgemm(char* transa, char* transb, int* m, int* n, int* k, float* alpha, float* a, int* lda, float* b, int* ldb,
           float* beta, float* c, int* ldc) {
    cblas_sgemm(kColumnMajor, transposition(transa), transposition(transb), *m, *n, *k, *alpha, a, *lda, b, *ldb, *beta,
                c, *ldc);
}

}  // namespace

Dgemm linked_dgemm() { return &dgemm; }
Sgemm linked_sgemm() { return &sgemm; }

}  // namespace qeldo
