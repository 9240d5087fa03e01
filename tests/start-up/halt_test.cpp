// halt_with_message and the fatal reports: the exact characters that reach the output hook,
// in order, and that the call never returns. The host build lets the test record the hook's
// characters and longjmp out of the halt spin; a return would run the code after the call.
#include <gtest/gtest.h>

#include <setjmp.h>

#include <string>

#include "start-up/halt.h"
#include "start-up/halt_host.h"

namespace {

std::string hook_text;
jmp_buf spin_exit;

void record_char(char c) { hook_text += c; }
[[noreturn]] void leave_spin() { longjmp(spin_exit, 1); }

struct halt_outcome {
    bool reached_spin;
    bool returned;
    std::string text;
};

// Runs call with the recording hook; reports whether it reached the halt spin and whether
// control ever came back after the call.
halt_outcome run_halting(void (*call)())
{
    hook_text.clear();
    halt_host_output = record_char;
    halt_host_spin = leave_spin;
    volatile bool returned = false;
    volatile bool reached_spin = false;
    if (setjmp(spin_exit) == 0) {
        call();
        returned = true;  // never reached: every call below is noreturn
    } else {
        reached_spin = true;
    }
    halt_host_output = nullptr;
    halt_host_spin = nullptr;
    return {reached_spin, returned, hook_text};
}

// output_text, the one text routine that halt_with_message and unpack_kernel share: every
// character up to the NUL reaches the hook, in order, and nothing after it.
TEST(output_text, hands_every_character_up_to_the_nul_to_the_hook)
{
    struct row {
        const char *text;
        std::string expected;
    };
    const row rows[] = {
        {"", ""},
        {"x", "x"},
        {"Uncompressing Tarvo...", "Uncompressing Tarvo..."},
        {"two\nlines\n", "two\nlines\n"},
        {"stops\0here", "stops"},
        {"\xff\x01 bytes", "\xff\x01 bytes"},
    };
    for (const row &r : rows) {
        hook_text.clear();
        halt_host_output = record_char;
        output_text(r.text);
        halt_host_output = nullptr;
        EXPECT_EQ(r.expected, hook_text) << '"' << r.expected << '"';
    }
}

const char *halt_message;
void call_halt() { halt_with_message(halt_message); }

TEST(halt_with_message, hands_prefix_message_and_suffix_to_hook_in_order_then_spins)
{
    const char *messages[] = {"XZ-compressed data is corrupt", "", "x", "two\nlines\n"};
    for (const char *message : messages) {
        halt_message = message;
        const halt_outcome outcome = run_halting(call_halt);
        EXPECT_TRUE(outcome.reached_spin) << '"' << message << '"';
        EXPECT_FALSE(outcome.returned) << '"' << message << '"';
        EXPECT_EQ(std::string("\n\n") + message + "\n\n -- System halted", outcome.text);
    }
}

TEST(halt_with_message, stops_each_text_at_its_nul)
{
    static const char message[] = "stop\0hidden";
    halt_message = message;
    EXPECT_EQ("\n\nstop\n\n -- System halted", run_halting(call_halt).text);
}

void call_division_by_zero() { report_division_by_zero(); }
void call_stack_corruption() { report_stack_corruption(); }
void call_buffer_overflow() { report_buffer_overflow("strlen"); }

struct report_case {
    const char *name;
    void (*call)();
    const char *message;
};

const report_case report_cases[] = {
    {"report_division_by_zero", call_division_by_zero, "Attempting division by 0!"},
    {"report_stack_corruption", call_stack_corruption,
     "stack-protector: Kernel stack is corrupted\n"},
    {"report_buffer_overflow", call_buffer_overflow, "detected buffer overflow"},
};

TEST(fatal_reports, each_halts_with_its_text)
{
    for (const report_case &row : report_cases) {
        const halt_outcome outcome = run_halting(row.call);
        EXPECT_TRUE(outcome.reached_spin) << row.name;
        EXPECT_FALSE(outcome.returned) << row.name;
        EXPECT_EQ(std::string("\n\n") + row.message + "\n\n -- System halted", outcome.text)
            << row.name;
    }
}

// Without a test's spin routine the host build cannot spin for the test runner: it ends the
// process, so halt_with_message still never returns.
TEST(halt_with_message_death, never_returns_without_a_spin_routine)
{
    EXPECT_DEATH(halt_with_message("fatal"), "");
}

}  // namespace
