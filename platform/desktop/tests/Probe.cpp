// Put into fixture bundles by the tests.
int main() { return 0; }
