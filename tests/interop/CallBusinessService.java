// The HSM service's one operation as a Java service class, the way a servlet
// stack's developer writes it: a string in, a string out, SQLException
// declared. Which answer it gives is chosen by the test through a file read
// at every call; each request text is appended to a log file, one line each.
package interop;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.sql.SQLException;

public class CallBusinessService {
    // The answer file holds one line: "reply TEXT", "nil" or "sqlexception TEXT".
    public static final String ANSWER_PROPERTY = "interop.answer";
    public static final String REQUEST_LOG_PROPERTY = "interop.requests";

    public String callBusiness_fzyw(String in0) throws SQLException, IOException {
        logRequest(in0);
        String answer = new String(Files.readAllBytes(Paths.get(System.getProperty(ANSWER_PROPERTY))),
                                   StandardCharsets.UTF_8);
        if (answer.equals("nil")) return null;
        if (answer.startsWith("reply ")) return answer.substring("reply ".length());
        if (answer.startsWith("sqlexception ")) {
            throw new SQLException(answer.substring("sqlexception ".length()), "HY000", 1);
        }
        throw new IllegalStateException("unknown answer: " + answer);
    }

    private static synchronized void logRequest(String in0) throws IOException {
        String line = "request " + in0 + "\n";
        Files.write(Paths.get(System.getProperty(REQUEST_LOG_PROPERTY)), line.getBytes(StandardCharsets.UTF_8),
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    }
}
