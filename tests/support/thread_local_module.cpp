// A loadable library with 16 bytes of thread-local storage. Opened at run time, it gets a block
// of its own on each thread from malloc, at the thread's first use: the test of the leak check
// at exit places that block.
thread_local char block[16];

extern "C" void* miravon_thread_local_block() {
    return block;
}
