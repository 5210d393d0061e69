// Embeds the detector model, named by PORTRAYER_FACE_MODEL_FILE (a quoted path), as read-only data.
// The assembler copies the bytes itself, so the build stays fast whatever the model's size.
#if defined(__ELF__)
    .section .rodata.portrayer_face_model, "a", @progbits
#elif defined(_WIN32) || defined(__CYGWIN__)
    .section .rdata, "dr"
#else
#error "model_blob.S: unsupported object format"
#endif
    .balign 16
    .globl portrayer_face_model_begin
portrayer_face_model_begin:
    .incbin PORTRAYER_FACE_MODEL_FILE
    .globl portrayer_face_model_end
portrayer_face_model_end:
    .byte 0

#if defined(__ELF__)
    .section .note.GNU-stack, "", @progbits
#endif
