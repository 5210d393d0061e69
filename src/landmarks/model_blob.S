// Embeds the landmark model, named by PORTRAYER_LANDMARK_MODEL_FILE (a quoted path), as read-only
// data.
#if defined(__ELF__)
    .section .rodata.portrayer_landmark_model, "a", @progbits
#elif defined(_WIN32) || defined(__CYGWIN__)
    .section .rdata, "dr"
#else
#error "model_blob.S: unsupported object format"
#endif
    .balign 16
    .globl portrayer_landmark_model_begin
portrayer_landmark_model_begin:
    .incbin PORTRAYER_LANDMARK_MODEL_FILE
    .globl portrayer_landmark_model_end
portrayer_landmark_model_end:
    .byte 0

#if defined(__ELF__)
    .section .note.GNU-stack, "", @progbits
#endif
