// Holds one warning on purpose: an unused variable.
int probe_value() {
  int unused = 0;
  return 1;
}
