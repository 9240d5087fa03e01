// Host build only: the two places where halt_with_message meets the machine, made
// replaceable so that a unit test can record the characters that reach the hook and regain
// control at the halt spin (by longjmp). The image has neither: its hook is empty and its
// spin is one branch to itself.
#ifndef TARVO_START_UP_HALT_HOST_H
#define TARVO_START_UP_HALT_HOST_H

#if !defined(TARVO_HOST_BUILD)
#error "halt_host.h belongs to the host build only"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Receives every character handed to output_char; null: characters are dropped.
extern void (*halt_host_output)(char c);

// Called where the image spins forever; it must not return (a test longjmps out of it).
// Null, or a routine that returns: the host process aborts, so halt_with_message still
// never returns.
extern void (*halt_host_spin)(void);

#ifdef __cplusplus
}
#endif

#endif // TARVO_START_UP_HALT_HOST_H
