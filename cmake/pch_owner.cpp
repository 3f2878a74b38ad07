// Builds the precompiled headers other targets reuse (cmake/NrxPch.cmake); does nothing itself.
int main() {
    return 0;
}
