// The .xz container decoder.
//
// Reads one stream from the input side of a buffer_pair and writes its uncompressed data to
// the output side: stream header, blocks (header, LZMA2 data through the BCJ ARM filter when
// the header names it, padding, CRC32 or no check), index and stream footer, all verified.
// Accepted: check None or CRC32; filter chains LZMA2 or BCJ ARM + LZMA2; one stream, nothing
// read after its footer. One switch over the numbered state in xz_stream_state; each state
// consumes what it can and falls through to the next.
#include "start-up/heap.h"  // heap_alloc, heap_free
#include "xz/xz_internal.h"

namespace {

// The largest 64-bit value, so the test for too much data in run_block_data cannot trip on an
// absent size. A decoded integer has at most 63 bits and so cannot equal it.
constexpr uint64_t size_absent = ~uint64_t{0};
constexpr uint8_t stream_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t bcj_arm_filter_id = 0x07;
constexpr uint8_t lzma2_filter_id = 0x21;
// The highest value whose dictionary size fits in 32 bits in lzma2_decoder_reset.
constexpr uint8_t lzma2_dictionary_byte_max = 39;

uint32_t read_le32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The two sums have been increased; continue digest_crc32 over the 24-byte image of the record.
void digest_update(size_digest *d)
{
    // Chaining the CRC makes the digest depend on the order and size of single records, not just
    // on totals. Blocks of (100, 1000) and (200, 500) add up to the same sums in either order, but
    // the images after the first record differ, so a swapped index is noticed.
    uint8_t bytes[24];
    put_le64(bytes, d->unpadded_sum);
    put_le64(bytes + 8, d->uncompressed_sum);
    put_le64(bytes + 16, d->digest_crc32);  // the CRC word, then the four zero bytes
    d->digest_crc32 = crc32_update(bytes, sizeof(bytes), d->digest_crc32);
}

bool digests_equal(const size_digest &a, const size_digest &b)
{
    return a.unpadded_sum == b.unpadded_sum && a.uncompressed_sum == b.uncompressed_sum &&
           a.digest_crc32 == b.digest_crc32 && a.zero == b.zero;
}

// The stored CRC32 comparison: one stored byte at a time against running_crc32, the byte's
// bit position in integer_shift. finished after the fourth byte (running_crc32 and
// integer_shift then 0), in_progress when the input ends first, corrupt at a difference.
decode_result compare_stored_crc32(xz_stream_state *s, buffer_pair *b)
{
    // Needs integer_shift at 0 when the comparison starts. For 0x12345678 the expected bytes are
    // 78, 56, 34, 12 at shifts 0, 8, 16 and 24; the shift survives between calls, so a comparison
    // cut off by the end of input resumes at the right byte.
    do {
        if (b->in_pos == b->in_size)
            return decode_result::in_progress;
        const uint8_t stored = b->in[b->in_pos++];
        if (stored != static_cast<uint8_t>(s->running_crc32 >> s->integer_shift))
            return decode_result::corrupt;
        s->integer_shift += 8;
    } while (s->integer_shift < 32);
    // Both fields are shared: the next block or the index starts its CRC from 0, and
    // decode_multibyte_integer takes a zero shift as the start of a new integer.
    s->running_crc32 = 0;
    s->integer_shift = 0;
    return decode_result::finished;
}

// Parses and verifies the collected block header (header_length bytes plus CRC32); finished
// when the block's data may follow.
decode_result parse_block_header(xz_stream_state *s)
{
    // From here on header_length leaves out the stored CRC32. The smallest header is 8 bytes, so
    // end is at least 4 and the flags byte exists. The full length stays in block_header_size for
    // the accounting.
    s->header_length -= 4;
    const uint32_t end = s->header_length;
    const uint8_t *h = s->header_bytes;
    if (crc32_update(h, end, 0) != read_le32(h + end))
        return decode_result::corrupt;

    const uint8_t flags = h[1];
    uint32_t p = 2;
    // Bit 1 would announce three or four filters, and bits 2 to 5 are reserved.
    if ((flags & 0x3E) != 0)
        return decode_result::unsupported_settings;

    s->stated_compressed_size = size_absent;
    if ((flags & 0x40) != 0) {
        // The whole header has been collected, so an integer that runs into end is damage, not a
        // request for more input; in_progress therefore counts as corrupt too.
        if (decode_multibyte_integer(s, h, &p, end) != decode_result::finished)
            return decode_result::corrupt;
        s->stated_compressed_size = s->integer_value;
    }
    s->stated_uncompressed_size = size_absent;
    if ((flags & 0x80) != 0) {
        if (decode_multibyte_integer(s, h, &p, end) != decode_result::finished)
            return decode_result::corrupt;
        s->stated_uncompressed_size = s->integer_value;
    }

    s->arm_filter_active = flags & 0x01;
    if (s->arm_filter_active) {
        // p never passes end, because the integer decoder stops there, so this unsigned difference
        // cannot wrap.
        if (end - p < 2)
            return decode_result::unsupported_settings;
        if (h[p++] != bcj_arm_filter_id)
            return decode_result::unsupported_settings;
        reset_arm_filter(s->arm_filter);
        // This is the size of the filter's properties; only a filter without any, hence with no
        // start offset, is taken.
        if (h[p++] != 0)
            return decode_result::unsupported_settings;
    }

    if (end - p < 2)
        return decode_result::corrupt;
    if (h[p++] != lzma2_filter_id)
        return decode_result::unsupported_settings;
    if (h[p++] != 1)
        return decode_result::unsupported_settings;
    if (end - p < 1)
        return decode_result::corrupt;
    const uint8_t dictionary_byte = h[p++];
    if (dictionary_byte > lzma2_dictionary_byte_max)
        return decode_result::unsupported_settings;
    // Prepares the dictionary for this block, and may pass dictionary_too_large or out_of_memory
    // up to the caller.
    const decode_result r = lzma2_decoder_reset(s->lzma2, dictionary_byte);
    if (r != decode_result::finished)
        return r;

    // The rest of the header is padding. The CRC has already matched, so a nonzero byte is
    // reported as an unsupported feature and not as damage.
    for (; p < end; ++p) {
        if (h[p] != 0)
            return decode_result::unsupported_settings;
    }

    s->header_fill = 0;
    s->block_compressed_size = 0;
    s->block_uncompressed_size = 0;
    s->state = stream_decoder_state::block_data;
    return decode_result::finished;
}

// The block-data step: one run of the data decoder, then the accounting of what it did.
decode_result run_block_data(xz_stream_state *s, buffer_pair *b)
{
    // input_mark and output_mark limit the accounting to this call, since the data decoder only
    // moves the positions in b.
    s->input_mark = b->in_pos;
    s->output_mark = b->out_pos;
    const decode_result r = s->arm_filter_active ? run_arm_filter(s->arm_filter, s->lzma2, b)
                                                 : lzma2_decode_chunks(s->lzma2, b);

    s->block_compressed_size += b->in_pos - s->input_mark;
    s->block_uncompressed_size += b->out_pos - s->output_mark;
    // Tested after each run, so a block that outgrows its stated sizes is refused before it ends.
    // Being too short can be judged only at the end, further down.
    if (s->block_compressed_size > s->stated_compressed_size ||
        s->block_uncompressed_size > s->stated_uncompressed_size)
        return decode_result::corrupt;

    // Has to come before the early return: output made by an in_progress run would otherwise miss
    // the CRC, as the caller may take it away before the next call.
    if (s->check_type == 1)
        s->running_crc32 = crc32_update(b->out + s->output_mark, b->out_pos - s->output_mark,
                                        s->running_crc32);
    if (r != decode_result::finished)
        return r;

    if ((s->stated_compressed_size != size_absent &&
         s->stated_compressed_size != s->block_compressed_size) ||
        (s->stated_uncompressed_size != size_absent &&
         s->stated_uncompressed_size != s->block_uncompressed_size))
        return decode_result::corrupt;

    // The index records the unpadded size, so this runs before block_padding raises
    // block_compressed_size. A 12-byte header, 101 data bytes and a CRC32 make 12 + 101 + 4 = 117.
    s->block_digest.unpadded_sum +=
        s->block_header_size + s->block_compressed_size + (s->check_type == 1 ? 4 : 0);
    s->block_digest.uncompressed_sum += s->block_uncompressed_size;
    digest_update(&s->block_digest);
    s->block_count += 1;
    s->state = stream_decoder_state::block_padding;
    return decode_result::finished;
}

// The index records, straight from the input.
decode_result run_index(xz_stream_state *s, buffer_pair *b)
{
    for (;;) {
        // Integers are read in place, and one split between two inputs is resumed through
        // integer_shift and integer_value.
        const decode_result r = decode_multibyte_integer(s, b->in, &b->in_pos, b->in_size);
        if (r != decode_result::finished) {
            // The bytes read in this call must enter index_size and the CRC now, because the next
            // call sets a new input_mark.
            index_account_input(s, b);
            return r;
        }
        switch (s->index_step) {
        case index_sub_state::record_count:
            s->index_records_left = s->integer_value;
            // The count must match the blocks decoded. For a stream without blocks it is 0, and
            // the test below then ends the index at once.
            if (s->index_records_left != s->block_count)
                return decode_result::corrupt;
            s->index_step = index_sub_state::unpadded_size;
            break;
        case index_sub_state::unpadded_size:
            s->index_digest.unpadded_sum += s->integer_value;
            s->index_step = index_sub_state::uncompressed_size;
            break;
        case index_sub_state::uncompressed_size:
            s->index_digest.uncompressed_sum += s->integer_value;
            // Called after both sums have grown, as in run_block_data; the two digests can agree
            // only if they are updated at the same points.
            digest_update(&s->index_digest);
            s->index_records_left -= 1;
            s->index_step = index_sub_state::unpadded_size;
            break;
        }
        if (s->index_records_left == 0) {
            s->state = stream_decoder_state::index_padding;
            return decode_result::finished;
        }
    }
}

decode_result check_stream_footer(const xz_stream_state *s)
{
    const uint8_t *f = s->header_bytes;
    if (f[10] != 0x59 || f[11] != 0x5A)
        return decode_result::corrupt;
    // The CRC at the front covers the six bytes after it: the stored index size and the stream
    // flags.
    if (crc32_update(f + 4, 6, 0) != read_le32(f))
        return decode_result::corrupt;
    // The footer stores the index size in four-byte units, less one, and counts the index's CRC32,
    // which index_size leaves out. The two differences cancel: an index_size of 8 means 12 bytes
    // in all, stored as 12 / 4 - 1 = 2, which is 8 / 4.
    if (s->index_size / 4 != read_le32(f + 4))
        return decode_result::corrupt;
    if (f[8] != 0 || f[9] != s->check_type)
        return decode_result::corrupt;
    return decode_result::finished;
}

// The states; in_progress means "need more" (the exit rules convert it).
decode_result run_states(xz_stream_state *s, buffer_pair *b)
{
    decode_result r;
    for (;;) {
        switch (s->state) {
        case stream_decoder_state::stream_header: {
            if (!fill_header_buffer(s, b))
                return decode_result::in_progress;
            s->state = stream_decoder_state::block_or_index;
            const uint8_t *h = s->header_bytes;
            // The magic is compared before the CRC, so input of another format gives bad_magic and
            // not corrupt.
            for (uint32_t i = 0; i < sizeof(stream_magic); ++i) {
                if (h[i] != stream_magic[i])
                    return decode_result::bad_magic;
            }
            if (crc32_update(h + 6, 2, 0) != read_le32(h + 8))
                return decode_result::corrupt;
            // Comes after the CRC test, so that a damaged flag byte is reported as corrupt and not
            // as an unsupported setting.
            if (h[6] != 0 || h[7] > 1)
                return decode_result::unsupported_settings;
            s->check_type = h[7];
        }
            [[fallthrough]];

        case stream_decoder_state::block_or_index: {
            if (b->in_pos == b->in_size)
                return decode_result::in_progress;
            // The byte is only looked at here, because for a block it belongs to the header and
            // must be collected and covered by the header's CRC.
            const uint8_t c = b->in[b->in_pos];
            if (c == 0x00) {
                // The mark is set on the zero byte itself, so that index_size and the index CRC
                // include it.
                s->input_mark = b->in_pos;
                b->in_pos += 1;
                s->state = stream_decoder_state::index;
                break;
            }
            // A byte of 2 means (2 + 1) * 4 = 12 bytes; the largest, 255, means 1024, which
            // header_bytes must be able to hold.
            s->block_header_size = (uint32_t{c} + 1) * 4;
            s->header_length = s->block_header_size;
            s->header_fill = 0;
            s->state = stream_decoder_state::block_header;
        }
            [[fallthrough]];

        case stream_decoder_state::block_header:
            if (!fill_header_buffer(s, b))
                return decode_result::in_progress;
            r = parse_block_header(s);
            if (r != decode_result::finished)
                return r;
            [[fallthrough]];

        case stream_decoder_state::block_data:
            r = run_block_data(s, b);
            if (r != decode_result::finished)
                return r;
            [[fallthrough]];

        case stream_decoder_state::block_padding:
            // block_compressed_size doubles as the padding counter, which lets the loop resume
            // between calls: 101 data bytes need three zeros to reach 104. It may be changed
            // because the block's sizes are already in the digest.
            while ((s->block_compressed_size & 3) != 0) {
                if (b->in_pos == b->in_size)
                    return decode_result::in_progress;
                if (b->in[b->in_pos] != 0)
                    return decode_result::corrupt;
                b->in_pos += 1;
                s->block_compressed_size += 1;
            }
            s->state = stream_decoder_state::block_check;
            [[fallthrough]];

        case stream_decoder_state::block_check:
            // With check None, run_block_data leaves running_crc32 untouched, so it is still 0
            // when the index begins.
            if (s->check_type == 1) {
                r = compare_stored_crc32(s, b);
                if (r != decode_result::finished)
                    return r;
            }
            s->state = stream_decoder_state::block_or_index;
            break;

        case stream_decoder_state::index:
            r = run_index(s, b);
            if (r != decode_result::finished)
                return r;
            [[fallthrough]];

        case stream_decoder_state::index_padding:
            // Bytes read in this call are not yet in index_size, so both parts are added. With 4
            // bytes from earlier calls and 3 from this one, the sum is 7 and one zero byte must
            // follow.
            while (((s->index_size + (b->in_pos - s->input_mark)) & 3) != 0) {
                if (b->in_pos == b->in_size) {
                    index_account_input(s, b);
                    return decode_result::in_progress;
                }
                if (b->in[b->in_pos] != 0)
                    return decode_result::corrupt;
                b->in_pos += 1;
            }
            // Closes the index CRC and size before any byte of the stored CRC32 is read; those
            // four bytes belong to neither.
            index_account_input(s, b);
            if (!digests_equal(s->block_digest, s->index_digest))
                return decode_result::corrupt;
            s->state = stream_decoder_state::index_crc32;
            [[fallthrough]];

        case stream_decoder_state::index_crc32:
            r = compare_stored_crc32(s, b);
            if (r != decode_result::finished)
                return r;
            // Block headers have changed header_length since the stream header, so it is set
            // again. header_fill is already 0, as fill_header_buffer clears it on completion.
            s->header_length = stream_header_size;
            s->state = stream_decoder_state::stream_footer;
            [[fallthrough]];

        case stream_decoder_state::stream_footer:
            if (!fill_header_buffer(s, b))
                return decode_result::in_progress;
            return check_stream_footer(s);

        default:
            return decode_result::corrupt;  // not reached: every state is named above
        }
    }
}

xz_stream_state *create_records(decoder_mode mode, uint32_t dictionary_limit,
                                uint8_t *dictionary)
{
    // Three separate allocations; when a later one fails, the earlier ones are freed and null is
    // returned, so the caller gets either a complete decoder or none.
    auto *s = static_cast<xz_stream_state *>(heap_alloc(sizeof(xz_stream_state)));
    if (s == nullptr)
        return nullptr;
    s->mode = mode;

    auto *f = static_cast<arm_filter_context *>(heap_alloc(sizeof(arm_filter_context)));
    if (f == nullptr) {
        heap_free(s);
        return nullptr;
    }
    f->one_shot_mode = mode == decoder_mode::one_shot;
    s->arm_filter = f;

    auto *c = static_cast<lzma2_context *>(heap_alloc(sizeof(lzma2_context)));
    if (c == nullptr) {
        heap_free(f);
        heap_free(s);
        return nullptr;
    }
    c->dictionary_limit = dictionary_limit;
    c->mode = mode;
    // In one_shot mode the buffer is left unset here, since dictionary_reset points it into the
    // output before anything is decoded.
    if (mode == decoder_mode::growing_window) {
        c->buffer = nullptr;
        c->allocated_size = 0;
    } else if (mode == decoder_mode::fixed_window) {
        // Without a buffer of the caller's no dictionary fits: every block is refused.
        c->buffer = dictionary;
        if (dictionary == nullptr)
            c->dictionary_limit = 0;
    }
    s->lzma2 = c;

    reset_stream_state(s);
    return s;
}

}  // namespace

void reset_stream_state(xz_stream_state *s)
{
    // Clears only the stream's own progress. The mode, the filter records and an allocated
    // dictionary are kept; the filter and LZMA2 contexts are set up again by each block header.
    s->state = stream_decoder_state::stream_header;
    s->integer_shift = 0;
    s->running_crc32 = 0;
    s->header_fill = 0;
    s->no_progress_seen = 0;
    s->block_compressed_size = 0;
    s->block_uncompressed_size = 0;
    s->block_count = 0;
    s->block_digest = size_digest{};
    s->index_step = index_sub_state::record_count;
    s->index_size = 0;
    s->index_records_left = 0;
    s->index_digest = size_digest{};
    s->header_length = stream_header_size;
}

xz_stream_state *stream_decoder_create(decoder_mode mode, uint32_t dictionary_limit)
{
    return create_records(mode, dictionary_limit, nullptr);
}

xz_stream_state *stream_decoder_create_fixed(uint32_t dictionary_limit, uint8_t *dictionary)
{
    return create_records(decoder_mode::fixed_window, dictionary_limit, dictionary);
}

void stream_decoder_release(xz_stream_state *s)
{
    // s must not be null. The contexts are reached through s, so s is freed last.
    lzma2_context *c = s->lzma2;
    // A fixed_window dictionary is the caller's, not a heap block.
    if (c->mode == decoder_mode::growing_window && c->buffer != nullptr)
        heap_free(c->buffer);
    heap_free(c);
    heap_free(s->arm_filter);
    heap_free(s);
}

decode_result decode_multibyte_integer(xz_stream_state *s, const uint8_t *bytes,
                                       uint32_t *position, uint32_t size)
{
    // A zero shift marks a new integer. The low seven bits come first: 0xE8 0x07 gives 0x68 + (7
    // << 7) = 104 + 896 = 1000.
    if (s->integer_shift == 0)
        s->integer_value = 0;
    while (*position < size) {
        const uint8_t v = bytes[(*position)++];
        s->integer_value |= uint64_t{v & 0x7Fu} << s->integer_shift;
        if ((v & 0x80) == 0) {
            if (v == 0 && s->integer_shift != 0)
                return decode_result::corrupt;  // not the shortest encoding
            s->integer_shift = 0;
            return decode_result::finished;
        }
        // When the bytes run out, the shift and the partial value stay in s, and the next call
        // continues with the following group of seven bits.
        s->integer_shift += 7;
        if (s->integer_shift == 63)
            return decode_result::corrupt;  // a tenth byte would be needed
    }
    return decode_result::in_progress;
}

bool fill_header_buffer(xz_stream_state *s, buffer_pair *b)
{
    uint32_t n = b->in_size - b->in_pos;
    // Takes only what completes the header, so later bytes stay in the input. header_length must
    // be set beforehand; header_fill carries a partial header from call to call.
    if (n > s->header_length - s->header_fill)
        n = s->header_length - s->header_fill;
    memcpy(s->header_bytes + s->header_fill, b->in + b->in_pos, n);
    b->in_pos += n;
    s->header_fill += n;
    if (s->header_fill == s->header_length) {
        s->header_fill = 0;
        return true;
    }
    return false;
}

void index_account_input(xz_stream_state *s, buffer_pair *b)
{
    // input_mark is not moved, so this may run only once for a given stretch of input. The index
    // states call it just before returning or once the padding is complete.
    const uint32_t d = b->in_pos - s->input_mark;
    s->index_size += d;
    s->running_crc32 = crc32_update(b->in + s->input_mark, d, s->running_crc32);
}

decode_result stream_decoder_process(xz_stream_state *s, buffer_pair *b)
{
    const bool one_shot = s->mode == decoder_mode::one_shot;
    // Each one_shot call decodes a whole stream from its start, and nothing carries over from a
    // previous call.
    if (one_shot)
        reset_stream_state(s);

    const uint32_t in_entry = b->in_pos;
    const uint32_t out_entry = b->out_pos;
    // An index continued from an earlier call has to count from the start of the new input, not
    // from a position in the old one.
    s->input_mark = b->in_pos;

    decode_result r = run_states(s, b);

    if (one_shot) {
        // There is no later call to supply more, so in_progress becomes an error: corrupt if the
        // input is used up, meaning a cut-off stream, and stalled if input remains because the
        // output was too small.
        if (r == decode_result::in_progress)
            r = b->in_pos == b->in_size ? decode_result::corrupt : decode_result::stalled;
        if (r != decode_result::finished) {
            // On failure the caller sees both positions as they were on entry, although the output
            // bytes may have been written to.
            b->in_pos = in_entry;
            b->out_pos = out_entry;
        }
        return r;
    }

    if (r != decode_result::in_progress) {
        s->no_progress_seen = 0;
        return r;
    }
    // One call without progress is tolerated and returns in_progress; a second in a row returns
    // stalled, which keeps a caller that supplies neither input nor room from looping forever. Any
    // progress in between clears the flag.
    if (b->in_pos == in_entry && b->out_pos == out_entry) {
        r = s->no_progress_seen ? decode_result::stalled : decode_result::in_progress;
        s->no_progress_seen = 1;
        return r;
    }
    s->no_progress_seen = 0;
    return decode_result::in_progress;
}
