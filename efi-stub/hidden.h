/*
 * Forced into every EFI stub translation unit of the image (-include): every declaration and
 * definition that follows has hidden visibility, so that each reference to a function or a
 * global, the stub's own, lib's or libfdt's, is a direct PC-relative one. The stub runs before
 * the start-up code fixes up the address table, so it must reach nothing through it.
 */
#pragma GCC visibility push(hidden)
