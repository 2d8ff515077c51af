using System;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using Xunit;
using Xunit.Sdk;

namespace Ktvad.Tests;

// The tests as a program, for a system where dotnet test cannot run them
// (the win-x64 build under wine): every [Fact], and every [Theory] row of
// its data attributes, on a fresh instance of its class, one at a time.
// Prints a line for each, then "N passed, N failed"; exits 1 on any failure.
// With "quiet-probe" it is instead the child process of QuietTests.
public static class Program
{
    public static int Main(string[] args)
    {
        if (args.Length > 0 && args[0] == "quiet-probe")
        {
            return QuietTests.Probe(args.Skip(1).ToArray());
        }
        // Any other argument: run only the tests whose names hold one of its
        // |-separated parts.
        string[] only = (args.Length > 0 ? args[0] : "").Split('|');
        int passed = 0, failed = 0;
        var tests = typeof(Program).Assembly.GetTypes()
            .SelectMany(t => t.GetMethods().Select(m => (type: t, method: m)))
            .Where(x => x.method.GetCustomAttribute<FactAttribute>() is FactAttribute f && f.Skip == null)
            .OrderBy(x => x.type.Name).ThenBy(x => x.method.Name);
        foreach (var (type, method) in tests)
        {
            var rows = method.GetCustomAttributes<DataAttribute>().SelectMany(d => d.GetData(method)).ToList();
            if (method.GetCustomAttribute<TheoryAttribute>() == null)
            {
                rows.Add(Array.Empty<object>());
            }
            foreach (object[] row in rows)
            {
                string name = type.Name + "." + method.Name + (row.Length > 0 ? "(" + string.Join(", ", row) + ")" : "");
                if (!only.Any(part => name.Contains(part, StringComparison.Ordinal)))
                {
                    continue;
                }
                object instance = null;
                var clock = Stopwatch.StartNew();
                try
                {
                    instance = Activator.CreateInstance(type);
                    method.Invoke(instance, row);
                    passed++;
                    Console.WriteLine("ok " + name + " (" + clock.ElapsedMilliseconds + " ms)");
                }
                catch (Exception e)
                {
                    failed++;
                    Console.WriteLine("FAILED " + name + ": " + ((e as TargetInvocationException)?.InnerException ?? e));
                }
                finally
                {
                    (instance as IDisposable)?.Dispose();
                }
            }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }
}
