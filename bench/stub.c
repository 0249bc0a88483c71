/* A stand-in for nsd-control: does nothing and exits 0, so a benchmark measures the cost of
 * starting a command rather than the work of a name server. */
int main(void) { return 0; }
