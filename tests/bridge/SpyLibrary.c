/* A stand-in for the optional outside library: remembers what it was handed. */
int g_installFlag = -1;
unsigned int g_installFirstChar = 0;

int InstallSpy(int flag, const void* folder)
{
    g_installFlag = flag;
    g_installFirstChar = folder ? *(const unsigned int*)folder : 0;
    return 0;
}
