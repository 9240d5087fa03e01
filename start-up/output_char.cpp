// The character-output hook. In the image its body is empty: nothing is driven at this
// stage. It stands alone in this file so that its callers keep handing it every character (a
// call the compiler cannot see through), as the start-up code's single output path.
#include "start-up/halt.h"

#if defined(TARVO_HOST_BUILD)
#include "start-up/halt_host.h"

void (*halt_host_output)(char c);

void output_char(char c)
{
    if (halt_host_output != nullptr)
        halt_host_output(c);
}

#else

void output_char(char c)
{
    (void)c;
}

#endif
