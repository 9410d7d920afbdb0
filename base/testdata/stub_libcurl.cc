// A shared library installed in libcurl's place that has none of its functions: what a broken or
// foreign library on the library path looks like to the HTTP client's loader.
extern "C" {
int ruvo_stub_libcurl = 1;
}
