// Hand-built streams, one row per cause: every refusal of the container (bad magic,
// unsupported settings, corrupt data), of the LZMA2 chunk decoder and of the LZMA symbol
// decoder's distance test yields its result code, and in one_shot mode leaves both buffer
// positions at their entry values and the heap given back. Rows that must be accepted
// (boundary values of the same rules) sit in the same table with the bytes they decode to.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/xz/xz_test_support.h"

namespace {

// The table pairs each hand-built stream with the result it must give, and one parameterized test
// runs every row through both one_shot_process and decompress_bounded. A row starts from
// make_sample, whose LZMA2 bytes stream_of wraps in a container, then changes one field or one
// chunk; finished_as, corrupt, unsupported or fails_as attaches the expected result. A change made
// after stream_of leaves the other parts as they were, so a row that alters a block's size and
// must still be accepted has to rebuild index and footer too. Two further tests call the multibyte
// integer decoder directly, with whole and with split input.
struct built {
    bytes stream;
    decode_result expected;
    bytes output;  // expected output when finished
    // Far more than any row decodes to (the longest output is 4208 bytes). The helpers below leave
    // this default in place; only the row that expects a stall lowers it.
    uint32_t out_room = 1 << 20;
};

// A small LZMA2 block body: literals, a match, repeated matches and a short repeat.
struct sample {
    // The chunk header, the packed bytes and the closing 0x00 together, so its size is what a
    // block header states as compressed size.
    bytes lzma2;
    bytes plain;
    bytes packed;  // the LZMA chunk's compressed bytes
};

// Output grows 21 literals, 42, 43, 48, 49, 50, then 150 bytes. Many rows depend on these lengths:
// the block and the index must both need padding, so check the rows that alter padding after
// changing any symbol.
sample make_sample()
{
    lzma_test_encoder e(3, 0, 2);
    for (const char *p = "Tarvo unpacks Tarvo. "; *p != '\0'; ++p)
        e.literal(static_cast<uint8_t>(*p));
    e.match(21, 21);
    e.literal('!');
    e.rep_match(0, 5);
    e.short_rep();
    e.literal('?');
    // Distance 44 lies inside the 50 bytes present, and since the length exceeds the distance the
    // copy runs on into bytes it has just written. 150 is stored as 0x96 0x01.
    e.match(44, 100);  // 150 bytes: the index's uncompressed size takes two bytes
    sample s;
    s.plain = e.produced();
    s.packed = e.finish();
    // The first chunk has to reset the dictionary, reset the state and bring properties, and 0xE0
    // is the control value that does all three.
    s.lzma2 = lzma2_lzma_chunk(0xE0, static_cast<uint32_t>(s.plain.size()), s.packed,
                               e.properties());
    s.lzma2.push_back(0x00);
    return s;
}

// The stream around one block of LZMA2 data (check CRC32 unless said otherwise).
test_stream stream_of(const bytes &lzma2, const bytes &plain, uint8_t check = 1,
                      const bytes &body = block_header_body(false, 0))
{
    // The check type goes to both the block and the stream, as the header's type decides how many
    // check bytes the reader expects after each block.
    return make_stream({make_block(body, lzma2, plain, check)}, check);
}

built finished_as(const test_stream &s)
{
    // The expected output comes from the plain bytes the fixture was built with, not from a
    // decoder, so the comparison is independent of the code under test.
    return {s.join(), decode_result::finished, s.uncompressed()};
}

built fails_as(const bytes &stream, decode_result r)
{
    // The empty output is not compared for a refused stream; the test looks at the result, the
    // buffer positions and the message instead.
    return {stream, r, {}};
}

built corrupt(const bytes &stream)
{
    return fails_as(stream, decode_result::corrupt);
}

built unsupported(const bytes &stream)
{
    return fails_as(stream, decode_result::unsupported_settings);
}

// A stream whose block header is made of these bytes after the size byte, unpadded.
bytes with_header_bytes(const bytes &after_size_byte)
{
    // Only the block header is replaced. Index and footer still describe the old header, which
    // does not matter because these rows must be refused while the header is read.
    const sample smp = make_sample();
    test_stream s = stream_of(smp.lzma2, smp.plain);
    s.blocks[0].header = block_header(after_size_byte);
    return s.join();
}

// A stream of one block whose LZMA2 data is given (the uncompressed bytes only matter for
// the check, which these rows never reach).
bytes with_lzma2(const bytes &lzma2, const bytes &plain = bytes())
{
    return stream_of(lzma2, plain).join();
}

bytes end_byte(bytes chunks)
{
    chunks.push_back(0x00);
    return chunks;
}

// An LZMA chunk of the sample's symbols under another control byte or properties byte.
bytes sample_chunk(uint8_t control, int properties)
{
    // The symbols were coded from a fresh state with lc 3, lp 0, pb 2. The packed bytes are
    // therefore good, and a refusal comes from the control or properties byte alone.
    const sample smp = make_sample();
    return lzma2_lzma_chunk(control, static_cast<uint32_t>(smp.plain.size()), smp.packed,
                            properties);
}

// The sample's stream with an index of these values (padding and CRC32 right); change may
// alter the index bytes before the CRC32 is computed.
bytes with_index(uint64_t count, int64_t unpadded_change, int64_t uncompressed_change,
                 std::function<void(bytes &)> change = nullptr)
{
    // With changes of 0 and a count of 1 this yields the same bytes as stream_of, which the row
    // index_as_built_is_accepted checks. Any refusal is then due to the altered value.
    const sample smp = make_sample();
    test_stream s = stream_of(smp.lzma2, smp.plain);
    bytes index = {0x00};
    const bytes c = multibyte(count);
    const bytes u = multibyte(s.blocks[0].unpadded_size() + unpadded_change);
    const bytes n = multibyte(s.blocks[0].uncompressed.size() + uncompressed_change);
    // The order is fixed by the format: record count, then for the single block its unpadded size
    // and its uncompressed size. A count of 2 still writes only one record.
    for (const bytes *part : {&c, &u, &n})
        index.insert(index.end(), part->begin(), part->end());
    // Padding fills the index to a multiple of four before its CRC32. With a one-byte unpadded
    // size the fields take 1 + 1 + 1 + 2 = 5 bytes, so three zeros follow.
    while (index.size() % 4 != 0)
        index.push_back(0);
    if (change)
        change(index);
    // The checksum is computed after the change, or the row would be refused for its CRC32 and
    // never test the altered field.
    append_le32(index, crc32_of(index));
    s.index = index;
    // The footer stores the index size, CRC32 included, in units of four bytes minus one: 12 bytes
    // give 12 / 4 - 1 = 2.
    s.footer = stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), 0, 1);
    return s.join();
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The stream is built when the test runs, which ties the EXPECT lines inside a
// builder to that row.
struct row {
    const char *name;
    std::function<built()> build;
};

// Order in the table has no effect on the results, since each builder makes its own sample and
// shares nothing with the others.
const row rows[] = {
    // Accepted.
    {"sample_is_accepted", [] {
         const sample smp = make_sample();
         return finished_as(stream_of(smp.lzma2, smp.plain));
     }},
    {"check_none_is_accepted", [] {
         const sample smp = make_sample();
         return finished_as(stream_of(smp.lzma2, smp.plain, 0));
     }},
    {"stream_with_no_blocks", [] { return finished_as(make_stream({}, 1)); }},
    {"lzma2_data_of_only_the_end_byte", [] { return finished_as(stream_of({0x00}, {})); }},
    {"bcj_arm_then_lzma2_32MiB", [] {
         const sample smp = make_sample();
         // 0x01 announces two filters: ARM (0x07, no properties), then LZMA2 (0x21, one property
         // byte). Dictionary byte 0x1A is 26, so 2 << (26 / 2 + 11) = 32 MiB. The ARM filter
         // rewrites only words whose fourth byte is 0xEB; the sample is plain ASCII, so the output
         // stays the same.
         test_stream s = stream_of(smp.lzma2, smp.plain, 1, {0x01, 0x07, 0x00, 0x21, 0x01, 0x1A});
         return finished_as(s);
     }},
    {"dictionary_byte_39_in_one_shot", [] {
         const sample smp = make_sample();
         // Byte 39 means 3 << (19 + 11), or 3 GiB, the largest size accepted here; byte 40 is
         // refused in a row further down.
         return finished_as(stream_of(smp.lzma2, smp.plain, 1, block_header_body(false, 39)));
     }},
    {"block_header_of_1024_bytes", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         bytes body = block_header_body(false, 0);
         // The size byte and the CRC32 make up the other five of the 1024 bytes. The size byte
         // holds 1024 / 4 - 1 = 255, the highest value it can take.
         body.resize(1024 - 1 - 4, 0);
         s.blocks[0].header = block_header(body, false);
         EXPECT_EQ(s.blocks[0].header[0], 0xFF);
         // The longer header raises the block's unpadded size, which the index records, and that
         // number now needs two bytes. The footer follows because it states the index size.
         s.index = index_for(s.blocks);
         s.footer = stream_footer(static_cast<uint32_t>(s.index.size() / 4 - 1), 0, 1);
         return finished_as(s);
     }},
    {"stated_sizes_that_are_right", [] {
         const sample smp = make_sample();
         return finished_as(stream_of(
             smp.lzma2, smp.plain, 1,
             block_header_body(false, 0, static_cast<int64_t>(smp.lzma2.size()),
                               static_cast<int64_t>(smp.plain.size()))));
     }},
    {"first_chunk_stored_with_reset", [] {
         const bytes data = text_data(300);
         return finished_as(stream_of(end_byte(lzma2_stored_chunk(true, data)), data));
     }},
    {"stored_chunk_then_chunk_with_properties", [] {
         const bytes stored = text_data(40);
         lzma_test_encoder e(3, 0, 2);
         e.preset_history(stored);
         // Distance 40 reaches the first stored byte, so the whole match reads data from the
         // previous chunk. It is valid only if the dictionary survives the chunk boundary.
         e.match(40, 40);
         e.literal('.');
         const bytes plain = e.produced();
         const bytes packed = e.finish();
         bytes lzma2 = lzma2_stored_chunk(true, stored);
         // 0xC0 resets the state and sets properties but keeps the dictionary. The size counts
         // this chunk's 40 + 1 bytes, while plain also holds the 40 stored ones.
         const bytes chunk = lzma2_lzma_chunk(0xC0, 41, packed, e.properties());
         lzma2.insert(lzma2.end(), chunk.begin(), chunk.end());
         return finished_as(stream_of(end_byte(lzma2), plain));
     }},
    {"properties_0x5D", [] {
         const sample smp = make_sample();  // lc 3, lp 0, pb 2
         // (pb * 5 + lp) * 9 + lc = (2 * 5 + 0) * 9 + 3 = 93 = 0x5D. This ties the literal 0x5D in
         // later rows to the properties of encoders made with (3, 0, 2).
         EXPECT_EQ(sample_chunk(0xE0, 0x5D), bytes(smp.lzma2.begin(), smp.lzma2.end() - 1));
         return finished_as(stream_of(smp.lzma2, smp.plain));
     }},
    {"repeated_distances_and_short_repeats", [] {
         // Unlike the sample, this one uses lp 2 and pb 1 with lc 0, so the position in the output
         // selects the literal coder.
         lzma_test_encoder e(0, 2, 1);
         for (int i = 0; i < 40; ++i)
             e.literal(static_cast<uint8_t>('a' + i % 7));
         e.match(7, 9);
         e.match(3, 4);
         e.match(17, 12);
         // After three matches the remembered distances are 17, 3, 7 and the starting value 1.
         // Index 1 picks 3 and moves it to the front (3, 17, 7, 1), index 2 then picks 7 (7, 3,
         // 17, 1), and index 3 picks 1, so each slot is used with a different distance.
         e.rep_match(1, 6);
         e.rep_match(2, 3);
         e.rep_match(3, 20);
         e.short_rep();
         // 273 is the longest length a match can have.
         e.rep_match(0, 273);
         e.literal('z');
         e.match(1, 10);  // a distance shorter than the length repeats the last byte
         e.short_rep();
         const bytes plain = e.produced();
         const bytes packed = e.finish();
         const bytes lzma2 = end_byte(
             lzma2_lzma_chunk(0xE0, static_cast<uint32_t>(plain.size()), packed,
                              e.properties()));
         return finished_as(stream_of(lzma2, plain));
     }},

    // Container: bad magic.
    {"magic_first_byte", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         // The stream header's CRC32 covers only the two flag bytes, so it still matches and the
         // magic is the sole fault.
         s.header[0] = 0xFE;
         return fails_as(s.join(), decode_result::bad_magic);
     }},
    {"magic_last_byte", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         s.header[5] = 0x01;
         // With both wrong, a decoder that tested the CRC32 before the magic would answer corrupt
         // instead of bad_magic.
         s.header[8] ^= 0xFF;  // the CRC32 is not looked at first
         return fails_as(s.join(), decode_result::bad_magic);
     }},

    // Container: unsupported settings.
    {"stream_flags_byte_6", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         s.header = stream_header(0x01, 1);
         return unsupported(s.join());
     }},
    {"check_crc64", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         // CRC64 is a valid type in the format but not supported here. The block, index and footer
         // still follow CRC32, so the refusal has to come from the header.
         s.header = stream_header(0, 0x04);
         return unsupported(s.join());
     }},
    {"check_sha256", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         s.header = stream_header(0, 0x0A);
         return unsupported(s.join());
     }},
    {"check_reserved_2", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         s.header = stream_header(0, 0x02);
         return unsupported(s.join());
     }},
    {"check_reserved_15", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         s.header = stream_header(0, 0x0F);
         return unsupported(s.join());
     }},
    {"check_value_above_15", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         // The check type occupies the low four bits, so 0x10 sets a reserved bit. A decoder that
         // masked the byte would read type 0 and accept the header.
         s.header = stream_header(0, 0x10);
         return unsupported(s.join());
     }},
    {"block_flags_three_filters", [] {
         const sample smp = make_sample();
         bytes body = block_header_body(true, 0);
         // The low two bits hold the number of filters minus one, so 0x02 claims three.
         body[0] = 0x02;
         return unsupported(stream_of(smp.lzma2, smp.plain, 1, body).join());
     }},
    {"block_flags_reserved_0x04", [] {
         const sample smp = make_sample();
         bytes body = block_header_body(false, 0);
         // Bits 0x3C of the block flags are reserved. This row sets the lowest of them and the
         // next row the highest.
         body[0] |= 0x04;
         return unsupported(stream_of(smp.lzma2, smp.plain, 1, body).join());
     }},
    {"block_flags_reserved_0x20", [] {
         const sample smp = make_sample();
         bytes body = block_header_body(false, 0);
         body[0] |= 0x20;
         return unsupported(stream_of(smp.lzma2, smp.plain, 1, body).join());
     }},
    {"bcj_filter_id_not_arm", [] {
         const sample smp = make_sample();
         // 0x04 is the x86 filter, a valid ID in the format, in a header that is otherwise well
         // formed.
         return unsupported(
             stream_of(smp.lzma2, smp.plain, 1, {0x01, 0x04, 0x00, 0x21, 0x01, 0x00}).join());
     }},
    {"bcj_property_size_not_0", [] {
         const sample smp = make_sample();
         return unsupported(stream_of(smp.lzma2, smp.plain, 1,
                                      {0x01, 0x07, 0x01, 0x00, 0x21, 0x01, 0x00})
                                .join());
     }},
    {"bcj_filter_in_fewer_than_2_bytes", [] {
         // 0x41 announces two filters and a compressed size; the size takes 0x10, which leaves one
         // byte where a filter ID and a property size are needed. The same shortage in front of
         // the LZMA2 filter counts as corrupt, not unsupported.
         return unsupported(with_header_bytes({0x41, 0x10, 0x07}));
     }},
    {"lzma2_filter_id", [] {
         const sample smp = make_sample();
         // 0x03 is the delta filter, standing where LZMA2 must be.
         return unsupported(stream_of(smp.lzma2, smp.plain, 1, {0x00, 0x03, 0x01, 0x00}).join());
     }},
    {"lzma2_property_size_2", [] {
         const sample smp = make_sample();
         return unsupported(
             stream_of(smp.lzma2, smp.plain, 1, {0x00, 0x21, 0x02, 0x00, 0x00}).join());
     }},
    {"lzma2_dictionary_byte_40", [] {
         const sample smp = make_sample();
         return unsupported(stream_of(smp.lzma2, smp.plain, 1, block_header_body(false, 40)).join());
     }},
    {"block_header_padding_not_zero", [] {
         const sample smp = make_sample();
         bytes body = block_header_body(false, 0);
         // The size byte and four body bytes make five, so this byte takes the first of the three
         // padding places.
         body.push_back(0x01);
         return unsupported(stream_of(smp.lzma2, smp.plain, 1, body).join());
     }},

    // Container: corrupt.
    {"stream_header_crc32", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         s.header[8] ^= 0x01;
         return corrupt(s.join());
     }},
    {"block_header_crc32", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         // The last byte of a block header belongs to its CRC32, so the header fields themselves
         // stay right.
         s.blocks[0].header.back() ^= 0x01;
         return corrupt(s.join());
     }},
    {"block_check_crc32", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         // The change is in the check's last byte, so a comparison that stopped early would miss
         // it.
         s.blocks[0].check[3] ^= 0x80;
         return corrupt(s.join());
     }},
    {"index_crc32", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         s.index.back() ^= 0x01;
         return corrupt(s.join());
     }},
    {"stream_footer_crc32", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         // The footer begins with its CRC32, ahead of the backward size and flags.
         s.footer[0] ^= 0x01;
         return corrupt(s.join());
     }},
    {"multibyte_integer_over_long", [] {
         bytes h = {0x40};
         // Nine bytes with the continuation bit make a ten-byte integer, and the format allows
         // nine at most. The filter bytes after it are valid.
         h.insert(h.end(), 9, 0x81);
         h.insert(h.end(), {0x01, 0x21, 0x01, 0x00});
         return corrupt(with_header_bytes(h));
     }},
    {"multibyte_integer_not_shortest", [] {
         // 0x80 0x00 spells zero in two bytes; a final byte of zero is allowed only in the
         // one-byte form.
         return corrupt(with_header_bytes({0x40, 0x80, 0x00, 0x21, 0x01, 0x00, 0x00}));
     }},
    {"multibyte_integer_past_the_header", [] {
         // Both bytes ask for another one, but the header's fields end here, and the integer must
         // not go on into the CRC32.
         return corrupt(with_header_bytes({0x40, 0x80, 0x80}));
     }},
    {"lzma2_filter_in_fewer_than_2_bytes", [] {
         // 0x40 means a compressed size is present and 0x05 is that size, leaving only the filter
         // ID.
         return corrupt(with_header_bytes({0x40, 0x05, 0x21}));
     }},
    {"lzma2_filter_without_property_byte", [] {
         // ID and property size are both there, yet the one property byte that they promise is
         // not.
         return corrupt(with_header_bytes({0x00, 0x21, 0x01}));
     }},
    {"compressed_size_stated_one_smaller", [] {
         const sample smp = make_sample();
         // Each stated size is tried one too small and one too large, so a test that compares in
         // one direction only fails a row.
         return corrupt(stream_of(smp.lzma2, smp.plain, 1,
                                  block_header_body(false, 0,
                                                    static_cast<int64_t>(smp.lzma2.size()) - 1))
                            .join());
     }},
    {"uncompressed_size_stated_one_smaller", [] {
         const sample smp = make_sample();
         return corrupt(stream_of(smp.lzma2, smp.plain, 1,
                                  block_header_body(false, 0, -1,
                                                    static_cast<int64_t>(smp.plain.size()) - 1))
                            .join());
     }},
    {"compressed_size_stated_one_larger", [] {
         const sample smp = make_sample();
         return corrupt(stream_of(smp.lzma2, smp.plain, 1,
                                  block_header_body(false, 0,
                                                    static_cast<int64_t>(smp.lzma2.size()) + 1))
                            .join());
     }},
    {"uncompressed_size_stated_one_larger", [] {
         const sample smp = make_sample();
         return corrupt(stream_of(smp.lzma2, smp.plain, 1,
                                  block_header_body(false, 0, -1,
                                                    static_cast<int64_t>(smp.plain.size()) + 1))
                            .join());
     }},
    {"block_padding_not_zero", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         // The row needs a block whose length is not a multiple of four. If a change to the sample
         // removes the padding, choose symbols that bring it back.
         EXPECT_FALSE(s.blocks[0].padding.empty());
         s.blocks[0].padding.back() = 0x01;
         return corrupt(s.join());
     }},
    {"index_as_built_is_accepted", [] {
         const sample smp = make_sample();
         built b = finished_as(stream_of(smp.lzma2, smp.plain));
         EXPECT_TRUE(with_index(1, 0, 0) == b.stream);
         return b;
     }},
    {"index_padding_not_zero", [] {
         return corrupt(with_index(1, 0, 0, [](bytes &index) {
             // The last size byte of 150 is 0x01, so a zero at the end can only be padding.
             EXPECT_EQ(index.back(), 0) << "the sample's index has padding";
             index.back() = 0x01;
         }));
     }},
    {"index_record_count_unequal_to_blocks", [] { return corrupt(with_index(2, 0, 0)); }},
    {"index_record_count_not_shortest", [] {
         return corrupt(with_index(1, 0, 0, [](bytes &index) {
             // 0x01 written as 0x81 0x00, the rest moved up by one byte
             index.insert(index.begin() + 1, 0x81);
             index[2] = 0x00;
             // Dropping one padding byte keeps the index length, so the footer's backward size
             // remains right.
             index.pop_back();
         }));
     }},
    {"index_unpadded_size_differs", [] { return corrupt(with_index(1, 4, 0)); }},
    {"index_uncompressed_size_differs", [] { return corrupt(with_index(1, 0, 1)); }},
    {"footer_without_YZ", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         // The footer's CRC32 does not cover the two magic bytes, so it still matches.
         s.footer[11] = 'X';
         return corrupt(s.join());
     }},
    {"footer_backward_size_one_larger", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         // The subtraction of one is left out, which states an index four bytes too long.
         s.footer = stream_footer(static_cast<uint32_t>(s.index.size() / 4), 0, 1);
         return corrupt(s.join());
     }},
    {"footer_backward_size_one_smaller", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         s.footer = stream_footer(static_cast<uint32_t>(s.index.size() / 4 - 2), 0, 1);
         return corrupt(s.join());
     }},
    {"footer_check_type_unequal_to_header", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         s.footer = stream_footer(static_cast<uint32_t>(s.index.size() / 4 - 1), 0, 0);
         return corrupt(s.join());
     }},
    {"footer_flags_byte_8", [] {
         const sample smp = make_sample();
         test_stream s = stream_of(smp.lzma2, smp.plain);
         s.footer = stream_footer(static_cast<uint32_t>(s.index.size() / 4 - 1), 1, 1);
         return corrupt(s.join());
     }},
    {"input_ends_before_the_footer", [] {
         const sample smp = make_sample();
         bytes stream = stream_of(smp.lzma2, smp.plain).join();
         // All input is used up before the footer is complete. In one_shot mode this means
         // corrupt, because no more input can come.
         stream.pop_back();
         return corrupt(stream);
     }},
    {"output_room_short_while_input_is_left", [] {
         const sample smp = make_sample();
         built b = fails_as(stream_of(smp.lzma2, smp.plain).join(), decode_result::stalled);
         // One byte too little room: output is full with input still unread, which gives stalled
         // and not corrupt.
         b.out_room = static_cast<uint32_t>(smp.plain.size() - 1);
         return b;
     }},

    // LZMA2 chunks.
    {"first_chunk_stored_without_reset", [] {
         return corrupt(
             with_lzma2(end_byte(lzma2_stored_chunk(false, text_data(10))), text_data(10)));
     }},
    {"first_chunk_0x80", [] {
         // 0x80 resets nothing, 0xA0 the state, 0xC0 the state with new properties. None of the
         // three resets the dictionary, which the first chunk must do.
         return corrupt(with_lzma2(end_byte(sample_chunk(0x80, -1)), make_sample().plain));
     }},
    {"first_chunk_0xA0", [] {
         return corrupt(with_lzma2(end_byte(sample_chunk(0xA0, -1)), make_sample().plain));
     }},
    {"first_chunk_0xC0", [] {
         return corrupt(with_lzma2(end_byte(sample_chunk(0xC0, 0x5D)), make_sample().plain));
     }},
    {"control_byte_0x03", [] {
         bytes lzma2 = lzma2_stored_chunk(true, text_data(10));
         // The stored chunk comes first so that the rule about the first chunk is met. The added
         // bytes have the shape of a one-byte stored chunk and an end byte, so a decoder that took
         // 0x03 for a stored chunk would reach a normal end.
         lzma2.insert(lzma2.end(), {0x03, 0x00, 0x00, 0x41, 0x00});
         return corrupt(with_lzma2(lzma2, text_data(10)));
     }},
    {"control_byte_0x7F", [] {
         bytes lzma2 = lzma2_stored_chunk(true, text_data(10));
         // 0x7F is the top of the reserved range 0x03 to 0x7F; 0x80 is the first LZMA control
         // value.
         lzma2.insert(lzma2.end(), {0x7F, 0x00, 0x00, 0x41, 0x00});
         return corrupt(with_lzma2(lzma2, text_data(10)));
     }},
    {"chunk_0x80_after_dictionary_reset_without_properties", [] {
         bytes lzma2 = lzma2_stored_chunk(true, text_data(10));
         // A stored chunk can reset the dictionary but carries no properties, so the next LZMA
         // chunk must bring them with 0xC0 or 0xE0.
         const bytes chunk = sample_chunk(0x80, -1);
         lzma2.insert(lzma2.end(), chunk.begin(), chunk.end());
         return corrupt(with_lzma2(end_byte(lzma2), text_data(10)));
     }},
    {"chunk_0xA0_after_dictionary_reset_without_properties", [] {
         bytes lzma2 = lzma2_stored_chunk(true, text_data(10));
         const bytes chunk = sample_chunk(0xA0, -1);
         lzma2.insert(lzma2.end(), chunk.begin(), chunk.end());
         return corrupt(with_lzma2(end_byte(lzma2), text_data(10)));
     }},
    {"properties_byte_225", [] {
         // The largest byte that can be formed is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first
         // one out of range.
         return corrupt(with_lzma2(end_byte(sample_chunk(0xE0, 225)), make_sample().plain));
     }},
    {"properties_lc3_lp2", [] {
         // 21 = (0 * 5 + 2) * 9 + 3, so lc + lp is 5, and LZMA2 allows 4 at most.
         return corrupt(with_lzma2(end_byte(sample_chunk(0xE0, 21)), make_sample().plain));
     }},
    {"properties_byte_224", [] {
         // lc 8, lp 4 and pb 4 are each within range, but lc + lp is 12.
         return corrupt(with_lzma2(end_byte(sample_chunk(0xE0, 224)), make_sample().plain));
     }},
    {"packed_size_1", [] {
         // Both size fields hold the value minus one, so 0x00 0x00 means 1. The range decoder
         // needs five bytes just to start, which makes any smaller packed size invalid.
         return corrupt(with_lzma2({0xE0, 0x00, 0x00, 0x00, 0x00, 0x5D, 0x00, 0x00}));
     }},
    {"packed_size_4", [] {
         return corrupt(
             with_lzma2({0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D, 0x00, 0x00, 0x00, 0x00, 0x00}));
     }},
    {"consumption_beyond_the_packed_size", [] {
         const sample smp = make_sample();
         // The stream keeps all of the sample's packed bytes in place; only the size in the chunk
         // header is one too small.
         const bytes short_packed(smp.packed.begin(), smp.packed.end() - 1);
         bytes lzma2 = lzma2_lzma_chunk(0xE0, static_cast<uint32_t>(smp.plain.size()),
                                        short_packed, 0x5D);
         lzma2.push_back(smp.packed.back());  // read as the next control byte, if at all
         return corrupt(with_lzma2(end_byte(lzma2), smp.plain));
     }},
    {"compressed_bytes_left_at_the_chunk_end", [] {
         const sample smp = make_sample();
         bytes long_packed = smp.packed;
         // The extra byte is counted in the chunk's size. All 150 bytes of output can be produced,
         // and the unread byte alone is the reason for refusal.
         long_packed.push_back(0x00);
         return corrupt(with_lzma2(
             end_byte(lzma2_lzma_chunk(0xE0, static_cast<uint32_t>(smp.plain.size()),
                                       long_packed, 0x5D)),
             smp.plain));
     }},
    {"chunk_ends_inside_a_match", [] {
         lzma_test_encoder e(3, 0, 2);
         for (const char *p = "abcdefgh"; *p != '\0'; ++p)
             e.literal(static_cast<uint8_t>(*p));
         e.match(8, 12);
         // The chunk states 8 + 9 = 17 bytes while the match has 12, so three bytes of it are
         // still due at the end. Both iterators must belong to the same vector, which holds
         // because produced() returns a reference.
         const bytes plain(e.produced().begin(), e.produced().begin() + 17);
         const bytes packed = e.finish();
         return corrupt(
             with_lzma2(end_byte(lzma2_lzma_chunk(0xE0, 8 + 9, packed, 0x5D)), plain));
     }},
    {"code_not_zero_at_the_chunk_end", [] {
         sample smp = make_sample();
         // Properly closed data leaves the range decoder's code at zero. Sizes and symbol count
         // stay right here, so the final test of the code has to catch it.
         smp.packed.back() ^= 0x01;
         return corrupt(with_lzma2(
             end_byte(lzma2_lzma_chunk(0xE0, static_cast<uint32_t>(smp.plain.size()),
                                       smp.packed, 0x5D)),
             smp.plain));
     }},

    // The distance test.
    {"match_in_an_empty_dictionary", [] {
         lzma_test_encoder e(3, 0, 2);
         // Even distance 1, the smallest, reaches before an empty dictionary. The chunk size of 5
         // is the match's 4 bytes plus the literal.
         e.match(1, 4);
         e.literal('a');
         const bytes packed = e.finish();
         return corrupt(with_lzma2(end_byte(lzma2_lzma_chunk(0xE0, 5, packed, 0x5D))));
     }},
    {"match_before_the_latest_dictionary_reset", [] {
         lzma_test_encoder first(3, 0, 2);
         for (const char *p = "abcd"; *p != '\0'; ++p)
             first.literal(static_cast<uint8_t>(*p));
         bytes lzma2 = lzma2_lzma_chunk(0xE0, 4, first.finish(), 0x5D);
         // A new encoder is needed because 0xE0 resets the state and the probabilities as well as
         // the dictionary. It knows nothing of the first chunk, so the plain bytes below are
         // written by hand.
         lzma_test_encoder second(3, 0, 2);
         second.literal('x');
         second.match(2, 3);  // reaches the 'd' of the first chunk, still in the output
         const bytes chunk = lzma2_lzma_chunk(0xE0, 4, second.finish(), 0x5D);
         lzma2.insert(lzma2.end(), chunk.begin(), chunk.end());
         // What the stream would decode to without the test, so that only the test refuses.
         const bytes plain = {'a', 'b', 'c', 'd', 'x', 'd', 'x', 'd'};
         return corrupt(with_lzma2(end_byte(lzma2), plain));
     }},
    {"match_beyond_the_dictionary_size", [] {
         lzma_test_encoder e(3, 0, 2);
         const bytes text = random_data(4200, 3);
         for (uint8_t c : text)
             e.literal(c);
         // 4097 is well within the 4200 bytes produced, so only a comparison with the dictionary
         // size can refuse it; a comparison with the output so far would let it pass.
         e.match(4097, 8);  // dictionary byte 0: 4 KiB
         const bytes plain = e.produced();
         const bytes packed = e.finish();
         return corrupt(
             with_lzma2(end_byte(lzma2_lzma_chunk(0xE0, 4208, packed, 0x5D)), plain));
     }},
    {"match_at_the_dictionary_size_is_accepted", [] {
         lzma_test_encoder e(3, 0, 2);
         const bytes text = random_data(4200, 3);
         for (uint8_t c : text)
             e.literal(c);
         // The last distance allowed: dictionary byte 0 gives 2 << 11 = 4096. The data is the same
         // as in the row above, and the distance is one less.
         e.match(4096, 8);
         const bytes plain = e.produced();
         const bytes packed = e.finish();
         return finished_as(
             stream_of(end_byte(lzma2_lzma_chunk(0xE0, 4208, packed, 0x5D)), plain));
     }},
    {"end_marker", [] {
         lzma_test_encoder e(3, 0, 2);
         for (const char *p = "abcd"; *p != '\0'; ++p)
             e.literal(static_cast<uint8_t>(*p));
         e.end_marker();
         const bytes packed = e.finish();
         // The chunk states 5 bytes for 4 literals. With 4 the decoder would have its full output
         // and never decode the marker as a symbol.
         return corrupt(with_lzma2(end_byte(lzma2_lzma_chunk(0xE0, 5, packed, 0x5D))));
     }},
};

// Carries no state of its own; everything a test needs comes from its row.
class hand_built_stream : public testing::TestWithParam<row> {};

TEST_P(hand_built_stream, gives_its_result)
{
    const built b = GetParam().build();
    bytes output;
    bool restored = false;
    // The flag reports whether the call left both buffer positions where they were, which is
    // required only of calls that fail.
    const decode_result r = one_shot_process(b.stream, b.out_room, &output, 5, 9, &restored);
    EXPECT_EQ(static_cast<uint32_t>(r), static_cast<uint32_t>(b.expected));
    // Checked before the second decoder run, so that memory kept by one_shot mode is not mistaken
    // for the driver's.
    EXPECT_TRUE(heap_given_back());
    if (b.expected == decode_result::finished) {
        EXPECT_TRUE(output == b.output);
    } else {
        EXPECT_TRUE(restored) << "a failed one_shot call moved a position";
    }

    // The driver's message for the same stream.
    const one_call_result d = decompress_bounded(b.stream, b.out_room);
    EXPECT_TRUE(heap_given_back());
    switch (b.expected) {
    case decode_result::finished:
        EXPECT_EQ(d.status, 0);
        EXPECT_TRUE(d.output == b.output);
        break;
    case decode_result::bad_magic: EXPECT_EQ(d.message, message_bad_magic); break;
    case decode_result::unsupported_settings: EXPECT_EQ(d.message, message_unsupported); break;
    // Takes both corrupt and stalled: the driver gives the corrupt message when the output room is
    // too small as well.
    default: EXPECT_EQ(d.message, message_corrupt); break;
    }
}

INSTANTIATE_TEST_SUITE_P(rows, hand_built_stream, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<row> &info) {
                             // gtest rejects duplicate names when it registers the tests, so a
                             // copied row needs a new name.
                             return std::string(info.param.name);
                         });

// ---- Multibyte integers ----

TEST(multibyte_integer, shortest_forms_and_limits)
{
    // Each byte carries seven bits, lowest first. Eight bytes of 0xFF give 56 one bits, and a
    // ninth adds up to seven more, so the limit is 2^63 - 1. A ninth byte with its top bit set is
    // corrupt, while input that merely ends early is in_progress.
    struct {
        bytes in;
        decode_result result;
        uint64_t value;
    } const cases[] = {
        {{0x00}, decode_result::finished, 0},
        {{0x7F}, decode_result::finished, 0x7F},
        {{0x80, 0x01}, decode_result::finished, 0x80},
        {{0x80, 0x00}, decode_result::corrupt, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, decode_result::finished,
         (uint64_t{1} << 56) | ((uint64_t{1} << 56) - 1)},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, decode_result::finished,
         (uint64_t{1} << 63) - 1},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}, decode_result::corrupt, 0},
        {{0x80, 0x80}, decode_result::in_progress, 0},
    };
    for (const auto &c : cases) {
        // The decoder keeps a partly read integer in the state, so each case has to start from a
        // zeroed one.
        xz_stream_state s{};
        uint32_t pos = 0;
        EXPECT_EQ(decode_multibyte_integer(&s, c.in.data(), &pos,
                                           static_cast<uint32_t>(c.in.size())),
                  c.result);
        if (c.result == decode_result::finished) {
            EXPECT_EQ(s.integer_value, c.value);
            // Every byte of the input must be used, as each finished case holds exactly one
            // integer.
            EXPECT_EQ(pos, c.in.size());
        }
    }
}

TEST(multibyte_integer, resumes_after_any_split)
{
    // The value has 45 bits and so takes seven bytes, which gives eight split points counting both
    // ends.
    const bytes in = multibyte(0x123456789ABCull);
    // Split 0 offers no input at all, which must give in_progress and change nothing; the last
    // split passes the whole integer in one call.
    for (uint32_t split = 0; split <= in.size(); ++split) {
        xz_stream_state s{};
        uint32_t pos = 0;
        const decode_result first = decode_multibyte_integer(&s, in.data(), &pos, split);
        if (split < in.size()) {
            EXPECT_EQ(first, decode_result::in_progress);
            // The second call gets the same buffer with the full size as its limit. It goes on
            // from pos and from the bits kept in s, so clearing either between the calls would
            // give a wrong value.
            EXPECT_EQ(decode_multibyte_integer(&s, in.data(), &pos,
                                               static_cast<uint32_t>(in.size())),
                      decode_result::finished);
        } else {
            EXPECT_EQ(first, decode_result::finished);
        }
        EXPECT_EQ(s.integer_value, 0x123456789ABCull);
    }
}

}  // namespace
