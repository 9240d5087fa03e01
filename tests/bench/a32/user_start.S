/*
 * Entry and system calls of the A32 benchmark and differential-test programs that run under
 * qemu-arm (user mode, the host's ARM EABI system-call interface): no C library, so the programs stay freestanding
 * like the image's code and link the image's own decoder objects.
 *
 * ARMv4 instructions only (returns with `mov pc, lr`): the same file serves every baseline.
 */

	.syntax	unified
	.arm
	.arch	armv4

	.equ	nr_exit_group,	248
	.equ	nr_read,	3
	.equ	nr_write,	4
	.equ	nr_open,	5
	.equ	nr_close,	6

	.text

/*
 * ---------------------------------------------------------------------------------------
 * [[noreturn]] void _start(void)
 * Process entry as qemu-arm starts an EABI program (or ld.so hands over after loading the
 * shared libraries).
 * In:       sp = address of argc, followed by the argv pointers.
 * Out:      does not return: calls int main(int argc, char **argv), then exits with its
 *           result.
 * Clobbers: everything.
 * Stack:    the process stack, 8-byte aligned before the call.
 * State:    user mode.
 * ---------------------------------------------------------------------------------------
 */
	.global	_start
	.type	_start, %function
_start:
	ldr	r0, [sp]			@ argc
	add	r1, sp, #4			@ argv
	bic	sp, sp, #7
	bl	main
	b	sys_exit
	.size	_start, . - _start

/*
 * ---------------------------------------------------------------------------------------
 * [[noreturn]] void sys_exit(int status)
 * int sys_read(int fd, void *buffer, unsigned count)
 * int sys_write(int fd, const void *buffer, unsigned count)
 * int sys_open(const char *path, int flags, int mode)
 * int sys_close(int fd)
 * The host's system calls of the same names (exit_group for sys_exit).
 * In:       r0-r2 as the prototypes say.
 * Out:      r0 = the kernel's result (a negative errno on failure).
 * Clobbers: r1-r3, r12 by the AAPCS; r7 is saved and restored.
 * Stack:    8 bytes.
 * State:    user mode.
 * ---------------------------------------------------------------------------------------
 */
	.macro	syscall name, number
	.global	\name
	.type	\name, %function
\name:
	str	r7, [sp, #-8]!
	mov	r7, #(\number & 0xFF)
	.if	\number > 0xFF
	orr	r7, r7, #(\number & 0xFF00)
	.endif
	svc	#0
	ldr	r7, [sp], #8
	mov	pc, lr
	.size	\name, . - \name
	.endm

	syscall	sys_exit, nr_exit_group
	syscall	sys_read, nr_read
	syscall	sys_write, nr_write
	syscall	sys_open, nr_open
	syscall	sys_close, nr_close

/*
 * ---------------------------------------------------------------------------------------
 * void bench_mark_start(void)
 * void bench_mark_stop(void)
 * The markers that a benchmark program calls right before and right after the call it
 * measures: the counting plugin counts from the first execution of bench_mark_start's
 * first instruction to that of bench_mark_stop's (found by their symbols). They do
 * nothing; two routines of their own, at distinct addresses.
 * In:       nothing.
 * Out:      nothing.
 * Clobbers: nothing.
 * Stack:    none.
 * State:    user mode.
 * ---------------------------------------------------------------------------------------
 */
	.global	bench_mark_start
	.type	bench_mark_start, %function
bench_mark_start:
	mov	pc, lr
	.size	bench_mark_start, . - bench_mark_start

	.global	bench_mark_stop
	.type	bench_mark_stop, %function
bench_mark_stop:
	nop
	mov	pc, lr
	.size	bench_mark_stop, . - bench_mark_stop

	.section .note.GNU-stack, "", %progbits
