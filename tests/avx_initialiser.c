// A library whose static initialiser calls AVX2 code, inside the prefix of a
// copy that may hold AVX2 (fixture_avx_, class avx): check_engine_isa.sh
// must still report it, since initialisers run before any copy is picked.
#include <immintrin.h>

int fixture_avx_buffer[8];
static int g_value;

__attribute__((target("avx2"), noinline)) int fixture_avx_doubled_first(const int * p) {
    __m256i v = _mm256_loadu_si256((const __m256i *)p);
    v = _mm256_add_epi32(v, v);
    return _mm256_extract_epi32(v, 0);
}

__attribute__((constructor)) static void fixture_avx_start(void) {
    g_value = fixture_avx_doubled_first(fixture_avx_buffer);
}

int fixture_avx_value(void) {
    return g_value;
}
