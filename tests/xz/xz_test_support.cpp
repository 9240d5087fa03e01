// Shared parts of the XZ decoder's tests (see xz_test_support.h).
#include "tests/xz/xz_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "start-up/heap.h"

// The extern declarations in the header give these const arrays external linkage; a const object
// at namespace scope is otherwise private to its own source file.
const char message_corrupt[] = "XZ-compressed data is corrupt";
const char message_unsupported[] =
    "Input was encoded with settings that are not supported by this XZ decoder";
const char message_bad_magic[] = "Input is not in the XZ format (wrong magic bytes)";
const char message_out_of_memory[] = "XZ decompressor ran out of memory";

#ifndef TARVO_XZ_COMMAND
// The build can define this as another program name or path. xz_compress puts it in single quotes,
// so it may hold spaces but no arguments.
#define TARVO_XZ_COMMAND "xz"
#endif

namespace {

constexpr uint32_t heap_region_size = 8u << 20;
// One static region serves every test in the process. reset_heap moves only the pointers and
// counters, so bytes written by an earlier test are still there.
alignas(8) uint8_t heap_region[heap_region_size];

// A linear congruential generator modulo 2^32: the same seed repeats the same draws, so a failing
// row can be run again. The low 8 bits of the state are its least random and are dropped, so a
// draw stays below 2^24.
struct lcg {
    uint32_t s;
    uint32_t next()
    {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

// The scratch directory of this test process; every file in it is removed after use, and the
// directory itself when the process ends.
std::string scratch_directory;

// rmdir removes only an empty directory, so this relies on xz_compress deleting its files first.
// The handler is registered at first use, after the string was constructed, and therefore runs
// before the string is destroyed.
void remove_scratch_directory()
{
    if (!scratch_directory.empty())
        rmdir(scratch_directory.c_str());
}

const std::string &temp_dir()
{
    // The initializer runs once, on the first call. If it throws, the static stays uninitialized
    // and the next call tries again.
    static std::string dir = [] {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base != nullptr ? base : "/tmp") + "/xz-tests.XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable,
        // zero-terminated copy.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        scratch_directory = buf.data();
        std::atexit(remove_scratch_directory);
        return scratch_directory;
    }();
    return dir;
}

bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The stream's destructor flushes and closes the file on return, so the data is complete before
// xz_compress starts the shell.
void write_file(const std::string &path, const bytes &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace

void reset_heap(uint32_t size)
{
    if (size > heap_region_size)
        size = heap_region_size;
    heap_start = heap_region;
    heap_end = heap_region + size;
    // With a null cursor heap_given_back is false, so it can hold only after the decoder has
    // really used the heap and returned it.
    heap_cursor = nullptr;
    live_block_count = 0;
}

bool heap_given_back()
{
    return live_block_count == 0 && heap_cursor == heap_start;
}

// Of 16 equally likely draws, 3 give a BL, 1 an arbitrary word and 12 a vocabulary word. Whole
// words are appended until n is reached, then the tail is cut: n = 5003 builds 1251 words, 5004
// bytes, and drops one.
bytes a32_like_data(size_t n, uint32_t seed)
{
    // A vocabulary of instruction words, reused as a compiler reuses its patterns, with BL
    // instructions (byte 3 0xEB) to nearby targets among them.
    static const uint32_t vocabulary[] = {
        0xE92D4010, 0xE8BD8010, 0xE1A00000, 0xE12FFF1E, 0xE3A00000, 0xE3A00001, 0xE59F3010,
        0xE5933000, 0xE3530000, 0x0A000003, 0xE2800001, 0xE1A01004, 0xE52DE004, 0xE49DF004,
        0xE3500000, 0x1A000002, 0xE5840000, 0xE5940004, 0xE0800001, 0xE2433001,
    };
    lcg r{seed};
    bytes out;
    out.reserve(n + 4);
    while (out.size() < n) {
        uint32_t w;
        const uint32_t k = r.next() % 16;
        if (k < 3) {
            const uint32_t here = static_cast<uint32_t>(out.size()) / 4;
            const uint32_t target = here + (r.next() % 4096) - 2048;
            // A BL holds a word offset from two words past itself. With target equal to here the
            // offset is -2, masked to 0xFFFFFE, which gives 0xEBFFFFFE. A target below 0 simply
            // wraps in unsigned arithmetic.
            w = 0xEB000000 | ((target - here - 2) & 0xFFFFFF);
        } else if (k < 4) {
            // One draw fills only 24 bits; the second supplies the top byte.
            w = r.next() | (r.next() << 24);
        } else {
            w = vocabulary[r.next() % (sizeof(vocabulary) / sizeof(vocabulary[0]))];
            if (k == 5)
                w ^= (r.next() & 0xF) << 12;  // another register
        }
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    out.resize(n);
    return out;
}

bytes random_data(size_t n, uint32_t seed)
{
    lcg r{seed};
    bytes out(n);
    for (uint8_t &b : out)
        b = static_cast<uint8_t>(r.next());
    return out;
}

// The phrase repeats without its terminating zero, so the result is highly compressible, and the
// last repetition is cut at n.
bytes text_data(size_t n)
{
    static const char words[] =
        "the kernel unpacks itself from the payload and jumps into the code that it wrote ";
    bytes out;
    while (out.size() < n)
        out.insert(out.end(), words, words + sizeof(words) - 1);
    out.resize(n);
    return out;
}

bytes mixed_data(size_t n, uint32_t seed)
{
    lcg r{seed};
    bytes out;
    while (out.size() < n) {
        // Runs last 512 to 8703 bytes. Kind, length and inner seed all come from the one
        // generator, so the seed fixes the whole result.
        const size_t run = 512 + r.next() % 8192;
        bytes part;
        switch (r.next() % 4) {
        case 0: part = a32_like_data(run, r.next()); break;
        case 1: part = random_data(run, r.next()); break;
        case 2: part = bytes(run, 0); break;
        default: part = text_data(run); break;
        }
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(n);
    return out;
}

bytes xz_compress(const bytes &data, const std::string &options, const std::string &format)
{
    // The counter separates the calls of one process, and the process id separates processes, so
    // no two calls share file names.
    static int counter = 0;
    const std::string base = temp_dir() + "/" + std::to_string(getpid()) + "-" +
                             std::to_string(counter++);
    write_file(base + ".in", data);
    // The options stay unquoted so that the shell splits them into arguments. They follow the
    // fixed switches, and the data goes through standard input and output.
    const std::string cmd = std::string("'") + TARVO_XZ_COMMAND + "' --format=" + format + " -T1 -c " + options + " < '" + base +
                            ".in' > '" + base + ".xz'";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("xz failed: " + cmd);
    bytes out = read_file(base + ".xz");
    std::remove((base + ".in").c_str());
    std::remove((base + ".xz").c_str());
    return out;
}

uint32_t crc32_of(const bytes &b, size_t from, size_t n)
{
    // SIZE_MAX, the default, means up to the end of b; from must then not exceed b.size(). The
    // table is built on every call, so callers need no set-up.
    if (n == SIZE_MAX)
        n = b.size() - from;
    crc32_build_table();
    return crc32_update(b.data() + from, static_cast<uint32_t>(n), 0);
}

// Overwrites four existing bytes, lowest first: 0x0A0B0C0D becomes 0D 0C 0B 0A. The vector must
// already reach at + 4, since nothing here grows it.
void put_le32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void append_le32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Seven bits go into each byte, lowest group first, and a set top bit says that more follow. 300
// gives 0xAC, then 300 >> 7 = 2 gives 0x02; 0 still gives one byte.
bytes multibyte(uint64_t v)
{
    bytes out;
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Copies the parts as they stand and recomputes nothing, so a test can alter one field and leave
// the sizes and CRCs around it unchanged.
bytes test_stream::join() const
{
    bytes out = header;
    for (const test_block &b : blocks) {
        out.insert(out.end(), b.header.begin(), b.header.end());
        out.insert(out.end(), b.data.begin(), b.data.end());
        out.insert(out.end(), b.padding.begin(), b.padding.end());
        out.insert(out.end(), b.check.begin(), b.check.end());
    }
    out.insert(out.end(), index.begin(), index.end());
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

bytes test_stream::uncompressed() const
{
    bytes out;
    for (const test_block &b : blocks)
        out.insert(out.end(), b.uncompressed.begin(), b.uncompressed.end());
    return out;
}

// A negative size means that the field is absent. The low flag bits hold the filter count minus
// one, and 0x40 and 0x80 announce the two sizes. LZMA2 must be the last filter, so BCJ precedes
// it. Without BCJ and sizes, dictionary byte 0 gives 00 21 01 00.
bytes block_header_body(bool bcj, uint8_t dictionary_byte, int64_t compressed_size,
                        int64_t uncompressed_size)
{
    uint8_t flags = bcj ? 0x01 : 0x00;
    if (compressed_size >= 0)
        flags |= 0x40;
    if (uncompressed_size >= 0)
        flags |= 0x80;
    bytes body = {flags};
    if (compressed_size >= 0) {
        const bytes m = multibyte(static_cast<uint64_t>(compressed_size));
        body.insert(body.end(), m.begin(), m.end());
    }
    if (uncompressed_size >= 0) {
        const bytes m = multibyte(static_cast<uint64_t>(uncompressed_size));
        body.insert(body.end(), m.begin(), m.end());
    }
    if (bcj) {
        body.push_back(0x07);
        body.push_back(0x00);
    }
    body.push_back(0x21);
    body.push_back(0x01);
    body.push_back(dictionary_byte);
    return body;
}

bytes block_header(const bytes &body, bool pad)
{
    bytes h = {0};
    h.insert(h.end(), body.begin(), body.end());
    if (pad) {
        while ((h.size() + 4) % 4 != 0)
            h.push_back(0);
    }
    // The size byte holds the full length, CRC32 included, divided by 4, minus 1. A 4-byte body
    // makes 5 bytes, padded to 8; with the CRC32 that is 12, stored as 2. It is set before the
    // CRC32, which covers it. Without padding the division rounds down.
    h[0] = static_cast<uint8_t>((h.size() + 4) / 4 - 1);
    append_le32(h, crc32_of(h));
    return h;
}

void reseal_block_header(bytes &header)
{
    put_le32(header, header.size() - 4, crc32_of(header, 0, header.size() - 4));
}

test_block make_block(const bytes &header_body, const bytes &lzma2_data,
                      const bytes &uncompressed, uint8_t check_type)
{
    test_block b;
    b.header = block_header(header_body);
    b.data = lzma2_data;
    // The outer remainder turns 4 into 0: 5 data bytes need 3 bytes of padding, 8 need none.
    b.padding = bytes((4 - lzma2_data.size() % 4) % 4, 0);
    // Only type 1, CRC32, gets a check here; for other types the field stays empty and the caller
    // fills it.
    if (check_type == 1)
        append_le32(b.check, crc32_of(uncompressed));
    b.uncompressed = uncompressed;
    return b;
}

bytes stream_header(uint8_t flags0, uint8_t check_type)
{
    bytes h = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, flags0, check_type};
    // The CRC32 covers just the two flag bytes, not the magic before them.
    append_le32(h, crc32_of(h, 6, 2));
    return h;
}

bytes stream_footer(uint32_t backward_size, uint8_t flags0, uint8_t check_type)
{
    // The CRC32 comes first but covers the six bytes after it, so its place is reserved and filled
    // once they exist. The closing magic is added later because it is not covered.
    bytes f(4, 0);
    append_le32(f, backward_size);
    f.push_back(flags0);
    f.push_back(check_type);
    put_le32(f, 0, crc32_of(f, 4, 6));
    f.push_back(0x59);
    f.push_back(0x5A);
    return f;
}

bytes index_for(const std::vector<test_block> &blocks)
{
    // The zero indicator stands where a block would have its size byte, which is never 0 in a
    // valid header. Each record holds the unpadded and the uncompressed size; block padding is not
    // counted. With no blocks, the index is 8 bytes long.
    bytes index = {0x00};
    const bytes count = multibyte(blocks.size());
    index.insert(index.end(), count.begin(), count.end());
    for (const test_block &b : blocks) {
        const bytes u = multibyte(b.unpadded_size());
        const bytes s = multibyte(b.uncompressed.size());
        index.insert(index.end(), u.begin(), u.end());
        index.insert(index.end(), s.begin(), s.end());
    }
    while (index.size() % 4 != 0)
        index.push_back(0);
    append_le32(index, crc32_of(index));
    return index;
}

test_stream make_stream(std::vector<test_block> blocks, uint8_t check_type)
{
    test_stream s;
    s.header = stream_header(0, check_type);
    s.blocks = std::move(blocks);
    // Built from s.blocks, because the parameter has been moved from. The footer follows, since it
    // stores the index length: 8 bytes are stored as 8 / 4 - 1 = 1.
    s.index = index_for(s.blocks);
    s.footer = stream_footer(static_cast<uint32_t>(s.index.size() / 4 - 1), 0, check_type);
    return s;
}

bytes raw_lzma2(const bytes &data, const std::string &lzma2_options)
{
    return xz_compress(data, "--lzma2=" + lzma2_options, "raw");
}

namespace {

// The error routine receives only the text, so its results pass through these globals, which
// decompress_bounded clears before each run.
std::string captured_message;
int captured_messages;

void capture_message(const char *message)
{
    captured_message = message;
    ++captured_messages;
}

}  // namespace

one_call_result decompress_bounded(const bytes &stream, uint32_t out_size)
{
    reset_heap();
    captured_message.clear();
    captured_messages = 0;
    one_call_result r;
    r.output.assign(out_size, 0);
    uint32_t written = 0;
    // data() of an empty vector may be null; an empty stream is passed as a valid address with
    // length 0 instead.
    static const uint8_t nothing[1] = {0};
    r.status = xz_decompress_bounded(stream.empty() ? nothing : stream.data(),
                                     static_cast<uint32_t>(stream.size()),
                                     r.output.data(), out_size, &written, capture_message);
    r.message = captured_message;
    r.messages = captured_messages;
    // After a failure the output is empty, whatever the decoder had written before it stopped.
    r.output.resize(r.status == 0 ? written : 0);
    return r;
}

decode_result one_shot_process(const bytes &stream, uint32_t out_room, bytes *output,
                               uint32_t in_entry, uint32_t out_entry, bool *positions_restored,
                               uint32_t *in_used)
{
    bytes in(in_entry, 0xA5);
    in.insert(in.end(), stream.begin(), stream.end());
    bytes out(out_entry + out_room + 1, 0);
    reset_heap();
    crc32_build_table();
    xz_stream_state *s = stream_decoder_create(decoder_mode::one_shot, 0);
    // The limits are absolute indexes into the buffers, not amounts, so the entry offsets are
    // included in them.
    buffer_pair b{in.data(), in_entry, static_cast<uint32_t>(in.size()), out.data(), out_entry,
                  out_entry + out_room};
    const decode_result r = stream_decoder_process(s, &b);
    stream_decoder_release(s);
    if (positions_restored != nullptr)
        *positions_restored = b.in_pos == in_entry && b.out_pos == out_entry;
    if (in_used != nullptr)
        *in_used = b.in_pos - in_entry;
    // Takes only the bytes from out_entry to the final position, so a failure that restores the
    // positions yields an empty output.
    if (output != nullptr)
        output->assign(out.begin() + out_entry, out.begin() + b.out_pos);
    return r;
}
