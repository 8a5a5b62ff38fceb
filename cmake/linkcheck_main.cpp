// The program of each trelvik_<dir>_linkcheck target: it holds every object of one
// library and links only the libraries that one declares, so it links only when the
// library calls nothing it has not declared. It is built, never run.
int main() { return 0; }
