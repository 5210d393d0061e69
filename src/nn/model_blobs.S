// Embeds the two network files, named by PORTRAYER_NN_SEGMENTER_FILE and PORTRAYER_NN_FACE_MESH_FILE
// (quoted paths), as read-only data. The assembler copies the bytes itself.
#if defined(__ELF__)
    .section .rodata.portrayer_nn_models, "a", @progbits
#elif defined(_WIN32) || defined(__CYGWIN__)
    .section .rdata, "dr"
#else
#error "model_blobs.S: unsupported object format"
#endif
    .balign 16
    .globl portrayer_nn_segmenter_begin
portrayer_nn_segmenter_begin:
    .incbin PORTRAYER_NN_SEGMENTER_FILE
    .globl portrayer_nn_segmenter_end
portrayer_nn_segmenter_end:
    .byte 0
    .balign 16
    .globl portrayer_nn_face_mesh_begin
portrayer_nn_face_mesh_begin:
    .incbin PORTRAYER_NN_FACE_MESH_FILE
    .globl portrayer_nn_face_mesh_end
portrayer_nn_face_mesh_end:
    .byte 0

#if defined(__ELF__)
    .section .note.GNU-stack, "", @progbits
#endif
