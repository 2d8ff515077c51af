using System;
using System.Diagnostics;
using System.IO;
using System.Threading;
using Ktvad;
using Xunit;

namespace Ktvad.Tests;

// Vad.Quiet in a process of its own, whose standard error is read whole:
// this program again, with "quiet-probe" (Program.cs).
public sealed class QuietTests
{
    internal static int Probe(string[] args)
    {
        IDisposable outer = Vad.Quiet();
        IDisposable inner = Vad.Quiet();
        Vad.Load(Vad.ModelPath);
        inner.Dispose();
        inner.Dispose();   // harmless: the outer switch still holds
        Console.WriteLine(Vad.Segments(VadTests.Jfk).Count);
        Console.WriteLine(Vad.Segments(VadTests.JfkSamples()).Count);
        Console.Error.WriteLine("Console.Error while quiet");
        outer.Dispose();
        Console.Error.WriteLine("after");
        Vad.Segments(VadTests.Jfk);
        Vad.Unload();
        return 0;
    }

    [Fact]
    public void QuietKeepsTheEnginesLinesOffStandardError()
    {
        // Under dotnet test this is the dotnet host; as a published program, the program itself.
        string host = Environment.ProcessPath;
        var start = new ProcessStartInfo(host)
        {
            RedirectStandardOutput = true,
            RedirectStandardError = true,
            UseShellExecute = false,
        };
        if (Path.GetFileNameWithoutExtension(host) == "dotnet")
        {
            start.ArgumentList.Add(typeof(QuietTests).Assembly.Location);
        }
        start.ArgumentList.Add("quiet-probe");
        using Process probe = Process.Start(start);
        string err = null;
        var reader = new Thread(() => err = probe.StandardError.ReadToEnd());
        reader.Start();
        string stdout = probe.StandardOutput.ReadToEnd();
        probe.WaitForExit();
        reader.Join();
        err = err.Replace("\r\n", "\n");
        Assert.True(probe.ExitCode == 0, "the probe failed: " + err);
        Assert.Equal("4\n4\n", stdout.Replace("\r\n", "\n"));
        int after = err.IndexOf("after\n", StringComparison.Ordinal);
        Assert.True(after >= 0, err);
        // Nothing of the engine's while quiet, .NET's own line still there,
        // and the engine's lines again once the switch is off.
        Assert.Equal("Console.Error while quiet\n", err.Substring(0, after));
        Assert.Contains("whisper_vad", err.Substring(after));
    }
}
