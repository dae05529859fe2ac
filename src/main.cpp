// Composition root (being assembled).
int main() { return 0; }
