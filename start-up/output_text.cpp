// output_text: the one text-output routine of the start-up code. halt_with_message and
// unpack_kernel hand their texts to it; it hands them to the character-output hook, which
// stays in a file of its own so that every character is still handed to it.
#include "start-up/halt.h"

void output_text(const char *text)
{
    for (; *text != '\0'; ++text)
        output_char(*text);
}
