// Not built: the lint runner's own test runs clang-tidy on it and must see the finding.
int sign_of(int value) {
    if (value < 0) {
        return -1;
    } else {
        return 1;
    }
}
