// ReadCard.java - a host that loads the Tolvar reader library with JNA, reads
// the card once and prints the result document, decoded from GBK, and the code.
//
//   java -cp jna.jar ReadCard.java [LIBRARY]
//
// LIBRARY is a path, or a name for JNA's search (default on Windows: the DLL of
// the JVM's own width, tolvar_reader (tolvar_reader.dll) in a 32-bit Java,
// tolvar_reader64 (tolvar_reader64.dll, which hands each call to
// tolvar-host32.exe beside it) in a 64-bit one; the SONAME
// libtolvar_reader.so.1 elsewhere, which the runtime package installs without
// the development package).
// Exit status: 0 when the card was read, 1 for any other code, 2 when the
// library could not be loaded.
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Platform;
import com.sun.jna.win32.StdCallLibrary;
import java.nio.charset.Charset;
import java.util.Collections;

public final class ReadCard {
    // TOLVAR_READER_MIN_BUFFER_SIZE in tolvar_reader.h. The library is not
    // told the buffer's length, so the buffer must never be smaller than this.
    static final int MIN_BUFFER_SIZE = 18588;

    /** The library's exports with the C calling convention (Linux). */
    public interface TolvarReader extends Library {
        int Tolvar_ReadCard(byte[] buffer);

        int TestConnect();
    }

    /** The same exports as the 32-bit Windows DLL has them: __stdcall. */
    public interface TolvarReaderStdCall extends TolvarReader, StdCallLibrary {}

    static TolvarReader load(String library) {
        // 64-bit Windows has one calling convention: the plain interface.
        if (Platform.isWindows() && !Platform.is64Bit()) {
            // The mapper finds a name with or without the stdcall "@4" suffix.
            return Native.load(library, TolvarReaderStdCall.class,
                    Collections.singletonMap(Library.OPTION_FUNCTION_MAPPER, StdCallLibrary.FUNCTION_MAPPER));
        }
        return Native.load(library, TolvarReader.class);
    }

    public static void main(String[] args) {
        // A 64-bit JVM cannot load the 32-bit DLL ("Can't load IA 32-bit .dll on
        // a AMD 64-bit platform"): it loads the 64-bit one, with the same exports.
        String library = args.length > 0 ? args[0]
                : !Platform.isWindows() ? "libtolvar_reader.so.1"
                : Platform.is64Bit() ? "tolvar_reader64" : "tolvar_reader";
        byte[] buffer = new byte[MIN_BUFFER_SIZE];
        int code;
        try {
            code = load(library).Tolvar_ReadCard(buffer);
        } catch (UnsatisfiedLinkError e) {
            System.err.println("ReadCard: cannot load " + library + ": " + e.getMessage());
            System.exit(2);
            return;
        }
        // The text ends at the first NUL; it is GBK and ends in a line feed.
        int length = 0;
        while (length < buffer.length && buffer[length] != 0) length++;
        // Code page 936 as Windows has it: Java's "GBK" lacks the euro sign
        // at 0x80. (Outside Windows, x-mswin-936 is in module jdk.charsets.)
        // Decoded first, then (in a real host) parsed as JSON: such a host
        // needs every GBK character whose second byte is 0x5C on the
        // uncommon-character list (the integration guide, section 5).
        String document = new String(buffer, 0, length, Charset.forName("x-mswin-936"));
        System.out.print(document);
        System.out.println("Tolvar_ReadCard: " + code);
        System.exit(code == 0 ? 0 : 1);
    }
}
