// ReadCard.cs - a host that loads the Tolvar reader library by path, reads the
// card once and prints the result document, decoded from GBK (code page 936),
// and the code.
//
//   ReadCard.exe [LIBRARY]
//
// LIBRARY defaults, on Windows, to the DLL of the process's own width, found
// beside this program first: tolvar_reader.dll in a 32-bit process (csc
// -platform:x86), tolvar_reader64.dll in a 64-bit one (-platform:x64, or
// AnyCPU on 64-bit Windows; it hands each call to tolvar-host32.exe beside
// it). Elsewhere it is libtolvar_reader.so.1 (the system's library search; the
// SONAME, which the runtime package installs, not the development package's .so link).
// Exit status: 0 when the card was read, 1 for any other code, 2 when the
// library could not be loaded.
//
// With the DLL beside the program, a fixed declaration does the same as the
// loading by path below (in a 64-bit process, of "tolvar_reader64.dll"):
//   [DllImport("tolvar_reader.dll", CallingConvention = CallingConvention.Winapi)]
//   static extern int Tolvar_ReadCard([Out] byte[] buffer);
using System;
using System.Runtime.InteropServices;
using System.Text;

static class ReadCard
{
    // TOLVAR_READER_MIN_BUFFER_SIZE in tolvar_reader.h. The library is not
    // told the buffer's length, so the buffer must never be smaller than this.
    const int MinBufferSize = 18588;

    // Winapi: __stdcall on 32-bit Windows, the platform's C convention elsewhere
    // (64-bit Windows has only the one).
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    delegate int ReadCardFn([Out] byte[] buffer);

    static readonly bool IsWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;
    // A 64-bit process cannot load the 32-bit DLL (BadImageFormatException):
    // it loads the 64-bit one, which has the same exports.
    static readonly string WindowsLibrary = IntPtr.Size == 8 ? "tolvar_reader64.dll" : "tolvar_reader.dll";

    [DllImport("kernel32", CharSet = CharSet.Unicode, ExactSpelling = true, SetLastError = true)]
    static extern IntPtr LoadLibraryW(string path);
    [DllImport("kernel32", CharSet = CharSet.Ansi, ExactSpelling = true, SetLastError = true)]
    static extern IntPtr GetProcAddress(IntPtr module, string name);
    [DllImport("libdl.so.2")]
    static extern IntPtr dlopen(string path, int flags);
    [DllImport("libdl.so.2")]
    static extern IntPtr dlsym(IntPtr library, string name);
    [DllImport("libdl.so.2")]
    static extern IntPtr dlerror();
    const int RtldNow = 2;

    static ReadCardFn Load(string path)
    {
        IntPtr library = IsWindows ? LoadLibraryW(path) : dlopen(path, RtldNow);
        IntPtr entry = library == IntPtr.Zero ? IntPtr.Zero
                     : IsWindows ? GetProcAddress(library, "Tolvar_ReadCard")
                     : dlsym(library, "Tolvar_ReadCard");
        if (entry == IntPtr.Zero) {
            string reason = IsWindows ? "error " + Marshal.GetLastWin32Error()
                                      : Marshal.PtrToStringAnsi(dlerror());
            Console.Error.WriteLine("ReadCard: cannot load " + path + ": " + reason);
            return null;
        }
        return (ReadCardFn)Marshal.GetDelegateForFunctionPointer(entry, typeof(ReadCardFn));
    }

    static int Main(string[] args)
    {
        string path = args.Length > 0 ? args[0] : IsWindows ? WindowsLibrary : "libtolvar_reader.so.1";
        ReadCardFn readCard = Load(path);
        if (readCard == null) return 2;

        byte[] buffer = new byte[MinBufferSize];
        int code = readCard(buffer);
        // The text ends at the first NUL; it is GBK and ends in a line feed.
        // (.NET Core and .NET 5 or later first need
        // Encoding.RegisterProvider(CodePagesEncodingProvider.Instance).)
        int length = Array.IndexOf(buffer, (byte)0);
        // Decoded first, then (in a real host) parsed as JSON: such a host
        // needs every GBK character whose second byte is 0x5C on the
        // uncommon-character list (the integration guide, section 5).
        string document = Encoding.GetEncoding(936).GetString(buffer, 0, length < 0 ? buffer.Length : length);
        Console.Write(document);
        Console.WriteLine("Tolvar_ReadCard: " + code);
        return code == 0 ? 0 : 1;
    }
}
