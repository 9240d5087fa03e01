// The LZMA2 chunk decoder and its dictionary.
//
// Reads the LZMA2 chunk headers of one block, keeps the dictionary (in one_shot mode the
// caller's output buffer itself, else a window of its own that is flushed to the output),
// copies stored chunks and runs the LZMA symbol decoder over compressed chunks, straight from
// the caller's input while more than 20 bytes are available and through the 63-byte holding
// buffer otherwise. One switch over chunk_state.
#include "start-up/heap.h"  // heap_alloc, heap_free (growing_window dictionary)
#include "xz/xz_dictionary.h"
#include "xz/xz_internal.h"

namespace {

uint32_t min_u32(uint32_t a, uint32_t b)
{
    // Clamps copy lengths and limits throughout this code, so one oversized operand, such as a
    // chunk length beyond the room left, cannot push a memcpy past the smaller bound.
    return a < b ? a : b;
}

// Control bytes 0x01 and 0xE0 to 0xFF.
void dictionary_reset(lzma2_context *c, const buffer_pair *b)
{
    c->need_dictionary_reset = 0;
    // The properties used so far end with the old dictionary. After a 0x01 stored chunk, a
    // compressed chunk is refused unless its control byte is at least 0xC0; for 0xE0 and up,
    // lzma2_decode_chunks clears the flag again at once.
    c->need_properties = 1;
    // In one_shot mode the window starts at the current output position and spans the rest of the
    // output, so write_pos counts from there. The other modes keep the buffer and window_end set
    // by lzma2_decoder_reset.
    if (c->mode == decoder_mode::one_shot) {
        c->buffer = b->out + b->out_pos;
        c->window_end = b->out_size - b->out_pos;
    }
    c->flush_pos = 0;
    c->write_pos = 0;
    c->write_limit = 0;
    c->valid_bytes = 0;
}

void dictionary_set_limit(lzma2_context *c, uint32_t out_max)
{
    // Comparing against the room left avoids the overflow that write_pos + out_max could cause.
    // With window_end 4096, write_pos 4000 and out_max 200, the room is 96, so the limit becomes
    // 4096; the other 104 bytes follow in a later round, after the flush has wrapped write_pos to
    // 0.
    if (out_max < c->window_end - c->write_pos)
        c->write_limit = c->write_pos + out_max;
    else
        c->write_limit = c->window_end;
}

// Hands the bytes decoded since the last flush to the output; returns their count.
uint32_t dictionary_flush(lzma2_context *c, buffer_pair *b)
{
    // The count must be taken before write_pos is wrapped. With flush_pos 4000 and both write_pos
    // and window_end at 4096, n is 96 and both positions end at 0. One memcpy is enough because
    // write_limit stops decoding at the window's end.
    const uint32_t n = c->write_pos - c->flush_pos;
    if (c->mode != decoder_mode::one_shot) {
        if (c->write_pos == c->window_end)
            c->write_pos = 0;
        memcpy(b->out + b->out_pos, c->buffer + c->flush_pos, n);
    }
    c->flush_pos = c->write_pos;
    b->out_pos += n;
    return n;
}

// The copy_stored state. in_progress when input or output room ran out, finished when the
// chunk's data has all been copied (state chunk_header again).
decode_result copy_stored_chunk(lzma2_context *c, buffer_pair *b)
{
    while (c->packed_left != 0) {
        if (b->out_pos >= b->out_size)
            return decode_result::in_progress;
        // Four bounds apply: room to the window's end, output room, bytes left in the chunk and
        // bytes left in the input. A chunk that crosses the window's end is copied in two rounds
        // of the loop.
        uint32_t n = min_u32(c->window_end - c->write_pos, b->out_size - b->out_pos);
        n = min_u32(n, c->packed_left);
        n = min_u32(n, b->in_size - b->in_pos);
        c->packed_left -= n;
        memcpy(c->buffer + c->write_pos, b->in + b->in_pos, n);
        c->write_pos += n;
        // valid_bytes only grows between dictionary resets, so after a wrap it keeps saying that
        // the whole window holds data.
        if (c->valid_bytes < c->write_pos)
            c->valid_bytes = c->write_pos;
        // In one_shot mode the window is the output, so the first memcpy has already delivered
        // these bytes. Otherwise they go straight from the input to the output as well.
        if (c->mode != decoder_mode::one_shot) {
            if (c->write_pos == c->window_end)
                c->write_pos = 0;
            memcpy(b->out + b->out_pos, b->in + b->in_pos, n);
        }
        // These bytes have reached the output, so flush_pos must follow write_pos; otherwise the
        // next compressed chunk's flush would hand them out again.
        c->flush_pos = c->write_pos;
        b->in_pos += n;
        b->out_pos += n;
        if (c->packed_left != 0 && b->in_pos == b->in_size)
            return decode_result::in_progress;
    }
    c->chunk_state = chunk_decoder_state::chunk_header;
    return decode_result::finished;
}

// The decode step of a compressed chunk, repeated until the chunk ends (finished: state
// chunk_header), the output is full or the input is used up (in_progress), or corrupt.
decode_result decode_lzma_step(lzma2_context *c, buffer_pair *b)
{
    for (;;) {
        // Limiting the run to unpacked_left as well as to the output room keeps a chunk from
        // writing more than it declared, so the subtraction after the flush cannot go below zero.
        dictionary_set_limit(c, min_u32(b->out_size - b->out_pos, c->unpacked_left));

        bool decode_direct = true;
        // packed_left can be 0 while output is still owed, for example when a full output cut a
        // match short. The decoder then runs on a zeroed buffer with input_limit 0.
        if (c->held_count > 0 || c->packed_left == 0) {
            // Holding path: the held bytes, topped up from the input.
            const uint32_t avail = b->in_size - b->in_pos;
            // Capping by packed_left - held_count keeps bytes of the next chunk header out of the
            // holding buffer, and keeps total at or below packed_left.
            const uint32_t take = min_u32(min_u32(holding_input_max - c->held_count,
                                                  c->packed_left - c->held_count),
                                          avail);
            memcpy(c->holding_buffer + c->held_count, b->in + b->in_pos, take);
            const uint32_t total = c->held_count + take;
            bool decode_held = true;
            if (total == c->packed_left) {
                // The rest of the chunk is here; the zero fill is the symbol decoder's slack.
                memset(c->holding_buffer + total, 0, holding_buffer_size - total);
                c->input_limit = total;
            } else if (total <= held_bytes_max) {
                // Too few bytes to begin a symbol with certainty and the chunk goes on, so they
                // are only stored. packed_left stays as it is because held bytes still count as
                // unread.
                c->held_count = total;
                b->in_pos += take;
                decode_held = false;
                decode_direct = false;
            } else {
                // A symbol that begins just before this limit can still read its remaining bytes
                // from the buffer.
                c->input_limit = total - symbol_input_slack;
            }
            if (decode_held) {
                c->input = c->holding_buffer;
                c->input_pos = 0;
                if (!lzma_decode_symbols(c))
                    return decode_result::corrupt;
                // Reading beyond total means the zero fill was used as data, so the chunk is
                // shorter than its symbols need.
                if (c->input_pos > total)
                    return decode_result::corrupt;
                c->packed_left -= c->input_pos;
                if (c->input_pos < c->held_count) {
                    // Only held bytes were consumed; the taken ones stay in the input.
                    c->held_count -= c->input_pos;
                    memmove(c->holding_buffer, c->holding_buffer + c->input_pos,
                            c->held_count);
                    decode_direct = false;
                } else {
                    // Only the consumed bytes beyond the held ones came from this input, so in_pos
                    // moves by the difference: with 8 held and 15 consumed, by 7. The direct path
                    // then continues from there.
                    b->in_pos += c->input_pos - c->held_count;
                    c->held_count = 0;
                }
            }
        }

        if (decode_direct) {
            uint32_t avail = b->in_size - b->in_pos;
            if (avail > held_bytes_max) {
                // Direct path: 21 bytes stay behind the last place where a symbol may begin.
                c->input = b->in;
                c->input_pos = b->in_pos;
                // If the input reaches far enough past the chunk, symbols may begin right up to
                // the chunk's end. Otherwise the limit keeps the slack inside the input buffer.
                if (avail >= c->packed_left + symbol_input_slack)
                    c->input_limit = b->in_pos + c->packed_left;
                else
                    c->input_limit = b->in_size - symbol_input_slack;
                if (!lzma_decode_symbols(c))
                    return decode_result::corrupt;
                const uint32_t used = c->input_pos - b->in_pos;
                // A last symbol may run past input_limit into the bytes that follow the chunk;
                // this catches it before the unsigned subtraction.
                if (used > c->packed_left)
                    return decode_result::corrupt;
                c->packed_left -= used;
                b->in_pos = c->input_pos;
            }
            avail = b->in_size - b->in_pos;
            // A tail too short for the direct path is saved, since the caller may supply a
            // different buffer next time. It is cut at packed_left so that the next chunk's header
            // stays in the input.
            if (avail <= held_bytes_max) {
                const uint32_t n = min_u32(avail, c->packed_left);
                memcpy(c->holding_buffer, b->in + b->in_pos, n);
                c->held_count = n;
                b->in_pos += n;
            }
        }

        c->unpacked_left -= dictionary_flush(c, b);

        if (c->unpacked_left == 0) {
            // A chunk must end evenly: all its packed bytes used, no match half copied and the
            // range coder's code at zero.
            if (c->packed_left > 0 || c->pending_match_len > 0 || c->code != 0)
                return decode_result::corrupt;
            range_decoder_reset(c);
            c->chunk_state = chunk_decoder_state::chunk_header;
            return decode_result::finished;
        }
        if (b->out_pos == b->out_size)
            return decode_result::in_progress;
        // When held_count equals packed_left, the rest of the chunk is already held and the loop
        // can go on without new input.
        if (b->in_pos == b->in_size && c->held_count < c->packed_left)
            return decode_result::in_progress;
    }
}

}  // namespace

decode_result lzma2_decoder_reset(lzma2_context *c, uint8_t dictionary_byte)
{
    // Even bytes give 2 shifted left, odd ones 3: 0 gives 2 << 11 = 4096, 1 gives 3 << 11 = 6144,
    // and 39 gives 3 << 30, which still fits in 32 bits. A byte of 40 would overflow to 0, so
    // parse_block_header refuses it first.
    c->dictionary_size = (2 + (uint32_t{dictionary_byte} & 1)) << (dictionary_byte / 2 + 11);
    if (c->mode != decoder_mode::one_shot) {
        if (c->dictionary_size > c->dictionary_limit)
            return decode_result::dictionary_too_large;
        c->window_end = c->dictionary_size;
        // The buffer is replaced only when it is too small, so later blocks with equal or smaller
        // dictionaries reuse it. The old contents are dropped, which is harmless because each
        // block must begin with a dictionary reset.
        if (c->mode == decoder_mode::growing_window && c->allocated_size < c->dictionary_size) {
            c->allocated_size = c->dictionary_size;
            if (c->buffer != nullptr)
                heap_free(c->buffer);
            c->buffer = static_cast<uint8_t *>(
                heap_alloc(static_cast<int32_t>(c->dictionary_size)));
            if (c->buffer == nullptr) {
                // Forgetting the size makes the next call try the allocation again instead of
                // taking the null buffer for a large enough one.
                c->allocated_size = 0;
                return decode_result::out_of_memory;
            }
        }
    }
    c->pending_match_len = 0;
    c->chunk_state = chunk_decoder_state::chunk_header;
    // write_pos, flush_pos and valid_bytes still describe the previous block here. This flag makes
    // the first chunk clear them through dictionary_reset, or be refused.
    c->need_dictionary_reset = 1;
    c->held_count = 0;
    return decode_result::finished;
}

decode_result lzma2_decode_chunks(lzma2_context *c, buffer_pair *b)
{
    for (;;) {
        // decode_lzma is exempt because it can still produce output from held bytes or an
        // unfinished match when the input is empty.
        if (b->in_pos == b->in_size && c->chunk_state != chunk_decoder_state::decode_lzma)
            return decode_result::in_progress;

        switch (c->chunk_state) {
        case chunk_decoder_state::chunk_header: {
            const uint8_t control = b->in[b->in_pos++];
            // Control 0x00 ends the block's data. The state stays chunk_header.
            if (control == 0x00)
                return decode_result::finished;
            if (control >= 0xE0 || control == 0x01) {
                dictionary_reset(c, b);
            } else if (c->need_dictionary_reset) {
                return decode_result::corrupt;
            }
            if (control >= 0x80) {
                // The low five control bits are bits 16 to 20 of the size. Control 0xE0 followed
                // by 0x0F and 0xFF gives 0x0FFF + 1 = 4096 bytes; the largest possible size is 2
                // MiB.
                c->unpacked_left = (uint32_t{control} & 0x1F) << 16;
                c->chunk_state = chunk_decoder_state::unpacked_size_hi;
                if (control >= 0xC0) {
                    c->need_properties = 0;
                    c->next_chunk_state = chunk_decoder_state::props_byte;
                } else if (c->need_properties) {
                    return decode_result::corrupt;
                } else {
                    c->next_chunk_state = chunk_decoder_state::range_init;
                    // 0xA0 to 0xBF restart the decoder state with the old properties, while 0x80
                    // to 0x9F carry on with the state as it stands.
                    if (control >= 0xA0)
                        lzma_state_reset(c);
                }
            } else if (control > 0x02) {
                return decode_result::corrupt;
            } else {
                // A stored chunk has a single size, which goes into packed_left: 0x02 0x00 0x04
                // announces five bytes.
                c->next_chunk_state = chunk_decoder_state::copy_stored;
                c->chunk_state = chunk_decoder_state::packed_size_hi;
            }
            break;
        }

        case chunk_decoder_state::unpacked_size_hi:
            c->unpacked_left += uint32_t{b->in[b->in_pos++]} << 8;
            c->chunk_state = chunk_decoder_state::unpacked_size_lo;
            break;

        case chunk_decoder_state::unpacked_size_lo:
            c->unpacked_left += uint32_t{b->in[b->in_pos++]} + 1;
            c->chunk_state = chunk_decoder_state::packed_size_hi;
            break;

        case chunk_decoder_state::packed_size_hi:
            c->packed_left = uint32_t{b->in[b->in_pos++]} << 8;
            c->chunk_state = chunk_decoder_state::packed_size_lo;
            break;

        case chunk_decoder_state::packed_size_lo:
            c->packed_left += uint32_t{b->in[b->in_pos++]} + 1;
            c->chunk_state = c->next_chunk_state;
            break;

        case chunk_decoder_state::props_byte: {
            const uint32_t p = b->in[b->in_pos++];
            // The byte packs (pb * 5 + lp) * 9 + lc, and 224 is the value for pb 4, lp 4, lc 8.
            // For example, 93 gives pb 2, lp 0, lc 3 and a pos_mask of 3.
            if (p > 224)
                return decode_result::corrupt;
            const uint32_t pb = p / 45;
            const uint32_t lp = (p % 45) / 9;
            const uint32_t lc = p % 9;
            c->pos_mask = (1u << pb) - 1;
            c->lc = lc;
            if (lc + lp > 4)
                return decode_result::corrupt;
            c->literal_pos_mask = (1u << lp) - 1;
            lzma_state_reset(c);
            c->chunk_state = chunk_decoder_state::range_init;
            if (c->packed_left < 5)
                return decode_result::corrupt;
        }
            [[fallthrough]];

        case chunk_decoder_state::range_init:
            if (c->packed_left < 5)
                return decode_result::corrupt;
            // init_bytes_left and code live in the context, so this loop resumes where it stopped
            // when the input ends between two of these bytes.
            while (c->init_bytes_left > 0) {
                if (b->in_pos == b->in_size)
                    return decode_result::in_progress;
                c->code = (c->code << 8) + b->in[b->in_pos++];
                c->init_bytes_left -= 1;
            }
            // Deducted once, after the last initial byte; deducting earlier would upset the length
            // test above when this state is entered again.
            c->packed_left -= 5;
            c->chunk_state = chunk_decoder_state::decode_lzma;
            [[fallthrough]];

        case chunk_decoder_state::decode_lzma: {
            const decode_result r = decode_lzma_step(c, b);
            if (r != decode_result::finished)
                return r;
            break;
        }

        case chunk_decoder_state::copy_stored: {
            const decode_result r = copy_stored_chunk(c, b);
            if (r != decode_result::finished)
                return r;
            break;
        }

        default:
            return decode_result::corrupt;  // not reached: every state is named above
        }
    }
}

uint32_t dictionary_byte_at(const lzma2_context *c, uint32_t rep)
{
    if (c->valid_bytes == 0)
        return 0;
    // rep 0 means the byte written last. With window_end 4096, write_pos 2 and rep 2, the
    // subtraction wraps below zero and adding window_end brings it to 4095, the last byte before
    // the wrap.
    uint32_t i = c->write_pos - rep - 1;
    if (rep >= c->write_pos)
        i += c->window_end;
    return c->buffer[i];
}

void dictionary_put_byte(lzma2_context *c, uint8_t byte)
{
    // Needs write_pos below window_end on entry. Nothing is wrapped here; dictionary_flush does
    // that once the decoding run is over.
    c->buffer[c->write_pos++] = byte;
    if (c->valid_bytes < c->write_pos)
        c->valid_bytes = c->write_pos;
}

bool copy_match_from_window(lzma2_context *c, uint32_t *pending_length, uint32_t rep)
{
    // With 10 bytes of room and 25 pending, 10 are copied now and 15 stay in *pending_length for a
    // later call.
    const uint32_t n = min_u32(c->write_limit - c->write_pos, *pending_length);
    *pending_length -= n;
    // The last argument is true while the window has not wrapped since its reset. It has to be
    // worked out from the old write_pos and valid_bytes, so both are raised only afterwards.
    dictionary_copy(c->buffer, c->write_pos, n, rep, c->window_end, c->write_limit,
                    c->valid_bytes <= c->write_pos);
    c->write_pos += n;
    if (c->valid_bytes < c->write_pos)
        c->valid_bytes = c->write_pos;
    return true;
}
