// LeakSanitizer's built-in suppressions for the tests that encode with
// libx265 (engine_tests, video_tests). libx265 (3.5 in Debian 12) never
// frees some of the buffers its frame filter allocates when an encoder
// opens; encoders that FFmpeg closes properly still leave them behind, so
// they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
