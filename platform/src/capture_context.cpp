// RtlCaptureContext: the caller's registers as they stand once the call returns (Rip the return address, Rsp
// above it). Written in assembly so that no compiler-made prologue moves a register first.

#include "pal/exceptions.h"

static_assert(offsetof(CONTEXT, ContextFlags) == 0x30 && offsetof(CONTEXT, MxCsr) == 0x34 &&
              offsetof(CONTEXT, SegCs) == 0x38 && offsetof(CONTEXT, EFlags) == 0x44 &&
              offsetof(CONTEXT, Rsp) == 0x98 && offsetof(CONTEXT, R8) == 0xB8 &&
              offsetof(CONTEXT, R15) == 0xF0);
static_assert(CONTEXT_FULL == 0x10000B);

asm(R"(
    .text
    .globl RtlCaptureContext
    .type RtlCaptureContext, @function
    .p2align 4
RtlCaptureContext:
    .cfi_startproc
    movq %rax, 0x78(%rdi)
    movq %rcx, 0x80(%rdi)
    movq %rdx, 0x88(%rdi)
    movq %rbx, 0x90(%rdi)
    leaq 8(%rsp), %rax
    movq %rax, 0x98(%rdi)
    movq %rbp, 0xA0(%rdi)
    movq %rsi, 0xA8(%rdi)
    movq %rdi, 0xB0(%rdi)
    movq %r8, 0xB8(%rdi)
    movq %r9, 0xC0(%rdi)
    movq %r10, 0xC8(%rdi)
    movq %r11, 0xD0(%rdi)
    movq %r12, 0xD8(%rdi)
    movq %r13, 0xE0(%rdi)
    movq %r14, 0xE8(%rdi)
    movq %r15, 0xF0(%rdi)
    movq (%rsp), %rax
    movq %rax, 0xF8(%rdi)
    pushfq
    .cfi_adjust_cfa_offset 8
    popq %rax
    .cfi_adjust_cfa_offset -8
    movl %eax, 0x44(%rdi)
    movw %cs, 0x38(%rdi)
    movw %ds, 0x3A(%rdi)
    movw %es, 0x3C(%rdi)
    movw %fs, 0x3E(%rdi)
    movw %gs, 0x40(%rdi)
    movw %ss, 0x42(%rdi)
    stmxcsr 0x34(%rdi)
    fxsaveq 0x100(%rdi)
    movl $0x10000B, 0x30(%rdi)
    movq 0x78(%rdi), %rax
    ret
    .cfi_endproc
    .size RtlCaptureContext, .-RtlCaptureContext
)");
