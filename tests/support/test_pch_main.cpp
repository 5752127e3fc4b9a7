// The target that makes the precompiled header every test executable shares. It holds no
// tests of its own: GoogleTest's main runs none.
