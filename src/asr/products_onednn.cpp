#include "asr/products.hpp"

#include "asr/error.hpp"
#include "asr/primitives.hpp"

#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <string>

namespace loquanta::asr::products {

namespace {

void check(dnnl_status_t status, const char* op, std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k) {
    if (status != dnnl_success) {
        throw Error(std::string(op) + " failed (oneDNN status " + std::to_string(static_cast<int>(status)) +
                    ") for m=" + std::to_string(m) + " n=" + std::to_string(n) + " k=" + std::to_string(k));
    }
}

}  // namespace

// oneDNN parallelises with OpenMP, whose waiting threads spin and whose
// fixed split waits for the slowest thread. Our pool splits the products
// instead and every oneDNN call runs on the thread that makes it (each
// thread says so before its first call).
void prepare_thread() {
    thread_local bool done = false;
    if (!done) {
        omp_set_num_threads(1);
        done = true;
    }
}

void sgemm(bool trans_a, bool trans_b, std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, float alpha,
           const float* a, std::ptrdiff_t lda, const float* b, std::ptrdiff_t ldb, float beta, float* c,
           std::ptrdiff_t ldc) {
    prepare_thread();
    check(dnnl_sgemm(trans_a ? 'T' : 'N', trans_b ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc),
          "sgemm", m, n, k);
}

void gemm_u8s8s32(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, const std::uint8_t* a, std::ptrdiff_t lda,
                  const std::int8_t* b, std::ptrdiff_t ldb, std::int32_t* c, std::ptrdiff_t ldc,
                  const std::int32_t* col_offsets) {
    prepare_thread();
    // 'R': one offset per column of C, added to every row.
    check(dnnl_gemm_u8s8s32('N', 'T', 'R', m, n, k, 1.0f, a, lda, 0, b, ldb, 0, 0.0f, c, ldc, col_offsets),
          "gemm_u8s8s32", m, n, k);
}

}  // namespace loquanta::asr::products

namespace loquanta::asr::primitives {

bool cap_library_instruction_set(InstructionSet level) {
    if (level >= InstructionSet::avx512) return true;
    const dnnl_cpu_isa_t isa = level == InstructionSet::avx_vnni ? dnnl_cpu_isa_avx2_vnni : dnnl_cpu_isa_avx2;
    return dnnl_set_max_cpu_isa(isa) == dnnl_success;
}

}  // namespace loquanta::asr::primitives
