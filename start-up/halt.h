// How the start-up code stops: halt_with_message and the fatal reports built on it, and the
// character-output hook and text-output routine through which every start-up text goes.
//
// The hook has an empty body in the image: no serial port, debug channel or display is
// driven at this stage, so none of these texts is seen and a fatal report only stops the
// processor. halt_with_message is also the error routine that unpack_kernel hands to the XZ
// decoder.
#ifndef TARVO_START_UP_HALT_H
#define TARVO_START_UP_HALT_H

#ifdef __cplusplus
extern "C" {
#endif

// Hands "\n\n", message and "\n\n -- System halted" to output_char, one character at a time
// up to each NUL, then branches to the same instruction forever. Caches, MMU and interrupt
// masks stay as they are. Default visibility: its address is taken through the image's
// address table, where unpack_kernel finds the error routine for the decoder.
__attribute__((noreturn)) void halt_with_message(const char *message);

// The character-output hook: takes one character, outputs nothing in the image.
__attribute__((visibility("hidden"))) void output_char(char c);

// Hands text to output_char one character at a time, up to and not including its NUL: the one
// text-output routine of the start-up code (halt_with_message, unpack_kernel).
__attribute__((visibility("hidden"))) void output_text(const char *text);

// "Attempting division by 0!"; reached from the run-time division routines.
__attribute__((noreturn, visibility("hidden"))) void report_division_by_zero(void);

// "stack-protector: Kernel stack is corrupted\n"; reached from __stack_chk_fail.
__attribute__((noreturn, visibility("hidden"))) void report_stack_corruption(void);

// "detected buffer overflow"; name (the string routine whose object-size check failed) is
// not used.
__attribute__((noreturn, visibility("hidden"))) void report_buffer_overflow(const char *name);

#ifdef __cplusplus
}
#endif

#endif // TARVO_START_UP_HALT_H
