// The target that makes the precompiled header every benchmark program shares.
int main() { return 0; }
