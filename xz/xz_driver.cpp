// The XZ decoder's one-call driver and its CRC32.
//
// xz_decompress_bounded builds the CRC32 table, creates the decoder in one_shot mode, runs it
// once over the caller's two buffers, gives the decoder's heap blocks back and only then turns
// the decoder's result into one of five messages for the error routine.
#include "xz/xz_dictionary.h"  // XZ_WIDE_COPY
#include "xz/xz_internal.h"

uint32_t crc32_table[256];

// Hosts with wide loads run long CRC32 runs as eight lanes (crc32_run).
#if XZ_WIDE_COPY
#define XZ_CRC32_LANES 1
#else
#define XZ_CRC32_LANES 0
#endif

namespace {

constexpr uint32_t crc32_polynomial = 0xEDB88320;  // IEEE 802.3, reflected

// One row per result code that the driver reports. The texts sit inside the rows: the image
// is not relocated beyond its address table, so the table holds no pointers.
constexpr uint32_t message_room = 76;

struct result_message {
    decode_result result;
    char message[message_room];
};

constexpr result_message result_messages[] = {
    {decode_result::out_of_memory, "XZ decompressor ran out of memory"},
    {decode_result::bad_magic, "Input is not in the XZ format (wrong magic bytes)"},
    {decode_result::unsupported_settings,
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {decode_result::corrupt, "XZ-compressed data is corrupt"},
    {decode_result::stalled, "XZ-compressed data is corrupt"},
    // Everything else: in_progress, unknown_check_type, dictionary_too_large, other values.
    {decode_result::in_progress, "Bug in the XZ decompressor"},
};
constexpr uint32_t result_message_rows = sizeof(result_messages) / sizeof(result_messages[0]);
static_assert(sizeof(result_message) == 4 + message_room, "message rows are fixed-size");

const char *message_for(decode_result r)
{
    uint32_t i = 0;
    while (i + 1 < result_message_rows && result_messages[i].result != r)
        ++i;
    return result_messages[i].message;
}

inline uint32_t crc32_byte_step(uint32_t crc)
{
    return crc32_table[crc & 0xFF] ^ (crc >> 8);
}

// One aligned word, loaded in place: the builtin, not the freestanding image's out-of-line
// memcpy, so that the load is a single instruction.
inline uint32_t load_aligned_word(const uint8_t *p)
{
    uint32_t word;
    __builtin_memcpy(&word, __builtin_assume_aligned(p, 4), 4);
    return word;
}

// One aligned little-endian word: XOR-ing it into the register and taking four table steps
// is the same as four byte steps.
inline uint32_t crc32_word_steps(uint32_t crc, uint32_t word)
{
    crc ^= word;
    crc = crc32_byte_step(crc);
    crc = crc32_byte_step(crc);
    crc = crc32_byte_step(crc);
    return crc32_byte_step(crc);
}

#if XZ_CRC32_LANES
// a * b modulo the CRC polynomial, in the reflected representation (bit 31 is x^0).
uint32_t multiply_modulo(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if ((a & m) != 0)
            product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ crc32_polynomial : b >> 1;
    }
    return product;
}

// x^(8n) modulo the polynomial: what running the register over n zero bytes multiplies it by.
uint32_t zero_bytes_factor(uint32_t n)
{
    uint32_t factor = 1u << 31;     // 1
    uint32_t square = 1u << 23;     // x^8
    for (; n != 0; n >>= 1) {
        if ((n & 1) != 0)
            factor = multiply_modulo(factor, square);
        square = multiply_modulo(square, square);
    }
    return factor;
}
#endif

// On hosts that execute several loads at once, from this size on, the bytes are run as eight
// lanes of equal length side by side: the byte steps of one lane wait on each other's table
// loads, those of different lanes do not. The register is linear in its start value and in
// the data, so the register after lanes A B ... equals that of A from the start value,
// multiplied by the factor of |B| zero bytes, XOR that of B from 0, and so on. The
// combination costs a few thousand steps, so small runs go word by word. The image (and the
// portable build) runs one lane: eight lane registers do not fit beside the table and the
// pointers in A32's registers, and the combination only adds instructions there.
constexpr uint32_t crc32_lanes_minimum = 64 * 1024;
constexpr uint32_t crc32_lanes = 8;

// Register after running the (non-inverted) register crc over n bytes.
uint32_t crc32_run(const uint8_t *p, uint32_t n, uint32_t crc)
{
    while (n != 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        crc = crc32_byte_step(crc ^ *p++);
        --n;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#if XZ_CRC32_LANES
    if (n >= crc32_lanes_minimum) {
        const uint32_t lane = (n / crc32_lanes) & ~uint32_t{3};
        uint32_t lanes[crc32_lanes] = {crc};
        for (uint32_t i = 0; i < lane; i += 4) {
            const uint8_t *q = p + i;
#pragma GCC unroll 8
            for (uint32_t k = 0; k < crc32_lanes; ++k, q += lane)
                lanes[k] = crc32_word_steps(lanes[k], load_aligned_word(q));
        }
        const uint32_t factor = zero_bytes_factor(lane);
        crc = lanes[0];
        for (uint32_t k = 1; k < crc32_lanes; ++k)
            crc = multiply_modulo(crc, factor) ^ lanes[k];
        p += crc32_lanes * lane;
        n -= crc32_lanes * lane;
    }
#endif
    for (; n >= 8; n -= 8, p += 8) {
        crc = crc32_word_steps(crc, load_aligned_word(p));
        crc = crc32_word_steps(crc, load_aligned_word(p + 4));
    }
    for (; n >= 4; n -= 4, p += 4)
        crc = crc32_word_steps(crc, load_aligned_word(p));
#endif
    while (n != 0) {
        crc = crc32_byte_step(crc ^ *p++);
        --n;
    }
    return crc;
}

}  // namespace

void crc32_build_table()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k)
            r = (r & 1) != 0 ? (r >> 1) ^ crc32_polynomial : r >> 1;
        crc32_table[i] = r;
    }
}

extern "C" uint32_t crc32_update(const uint8_t *p, uint32_t n, uint32_t crc)
{
    return ~crc32_run(p, n, ~crc);
}

extern "C" int xz_decompress_bounded(const uint8_t *in, uint32_t in_len, uint8_t *out,
                                     uint32_t out_size, uint32_t *out_written,
                                     xz_error_routine error)
{
    crc32_build_table();

    // Nothing in the system passes a null input; it is decoded as an empty one.
    if (in == nullptr)
        in_len = 0;

    xz_stream_state *s = stream_decoder_create(decoder_mode::one_shot, 0);
    if (s == nullptr) {
        error(message_for(decode_result::out_of_memory));
        return -1;
    }

    buffer_pair b;
    b.in = in;
    b.in_pos = 0;
    b.in_size = in_len;
    b.out = out;
    b.out_pos = 0;
    b.out_size = out_size;

    const decode_result r = stream_decoder_process(s, &b);
    stream_decoder_release(s);

    if (r != decode_result::finished) {
        error(message_for(r));
        return -1;
    }
    if (out_written != nullptr)
        *out_written = b.out_pos;
    return 0;
}

extern "C" int xz_decompress_buffer(const uint8_t *in, uint32_t in_len, uint8_t *out,
                                    xz_error_routine error)
{
    return xz_decompress_bounded(in, in_len, out, 0xFFFFFFFF, nullptr, error);
}
