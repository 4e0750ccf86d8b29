// Uses no sort kernel and returns 0 straight away.
int without_kernel() { return 0; }
