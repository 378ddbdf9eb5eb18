/* A shared library with none of libcurl's functions, standing in for a libcurl too old. */
int unrelated(void) { return 0; }
