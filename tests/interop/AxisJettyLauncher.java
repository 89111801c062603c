// Apache Axis 1.4 in an embedded Jetty 9, as a Java shop deploys a service:
// AxisServlet under the context /WebServiceTz at /services/*, configured by
// the web application's WEB-INF/server-config.wsdd.
//
// Usage: AxisJettyLauncher WEBAPP_DIR PORT_FILE
// It binds 127.0.0.1 on a free port, writes "listening on 127.0.0.1:PORT" to
// PORT_FILE once it serves (exits with 1 if it cannot), and ends when its
// standard input ends: the test holds the other end, so the service cannot
// outlive it, however the test ends.
package interop;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

import org.apache.axis.transport.http.AxisServlet;
import org.eclipse.jetty.server.Server;
import org.eclipse.jetty.server.ServerConnector;
import org.eclipse.jetty.servlet.ServletContextHandler;
import org.eclipse.jetty.servlet.ServletHolder;

public final class AxisJettyLauncher {
    private static final String HOST = "127.0.0.1";
    private static final String CONTEXT_PATH = "/WebServiceTz";
    private static final String SERVLET_PATH = "/services/*";

    public static void main(String[] args) throws Exception {
        if (args.length != 2) {
            System.err.println("usage: AxisJettyLauncher WEBAPP_DIR PORT_FILE");
            System.exit(2);
        }
        // Watched from the start, so that even a start that hangs ends with
        // the test.
        Thread watch = new Thread(AxisJettyLauncher::haltAtEndOfInput, "end-of-input");
        watch.setDaemon(true);
        watch.start();

        Path portFile = Paths.get(args[1]);
        try {
            Server server = serve(args[0]);
            int port = ((ServerConnector) server.getConnectors()[0]).getLocalPort();
            announce(portFile, "listening on " + HOST + ":" + port + "\n");
        } catch (Throwable failed) {
            // Jetty's threads may already run: they must not keep the
            // process alive.
            failed.printStackTrace();
            Runtime.getRuntime().halt(1);
        }
        // Jetty's threads serve on until the input ends.
    }

    private static Server serve(String webappDir) throws Exception {
        Server server = new Server();
        ServerConnector connector = new ServerConnector(server);
        connector.setHost(HOST);
        connector.setPort(0);
        server.addConnector(connector);

        ServletContextHandler context = new ServletContextHandler(ServletContextHandler.NO_SESSIONS);
        context.setContextPath(CONTEXT_PATH);
        context.setResourceBase(webappDir);
        context.addServlet(new ServletHolder(new AxisServlet()), SERVLET_PATH);
        server.setHandler(context);
        server.start();
        return server;
    }

    // Written whole under another name and renamed, so that a reader never
    // sees half a line.
    private static void announce(Path file, String line) throws IOException {
        Path partial = Paths.get(file + ".partial");
        Files.write(partial, line.getBytes(StandardCharsets.US_ASCII));
        Files.move(partial, file, StandardCopyOption.ATOMIC_MOVE);
    }

    private static void haltAtEndOfInput() {
        byte[] buffer = new byte[256];
        try {
            while (System.in.read(buffer) >= 0) {
            }
        } catch (IOException ended) {
            // a broken input ends the service as its end does
        }
        Runtime.getRuntime().halt(0);
    }
}
