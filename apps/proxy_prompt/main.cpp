// velmora_proxy_prompt: asks the user for a proxy user name and password.
//
// Reads its texts from standard input as NUL-terminated fields: header, message, default
// button, alternate button, check box title, user name title, password title, pre-filled
// user name. Answers on standard output with "CANCEL\0", or "LOGIN\0", "1\0" or "0\0"
// (check box), the user name and "\0", the password and "\0". Without a display it answers
// Cancel at once and says why on standard error. Command-line arguments are ignored, so
// no text from outside can act as a toolkit option.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Has to agree with the indexes 0 to 7 that main reads; its exact comparison with the number of
// fields is what makes those indexes valid.
constexpr size_t kFieldCount = 8;

// Reads until end of input, so the prompt appears only after the sender closes its end. Each NUL
// closes one field, and an empty field counts: "a", NUL, NUL gives "a" and "". Text after the last
// NUL is dropped.
std::vector<std::string> ReadFields() {
  std::string strData;
  char buffer[4096];
  for (;;) {
    const ssize_t nRead = read(STDIN_FILENO, buffer, sizeof(buffer));
    // A signal can interrupt the read before data arrives; that is no end of input, so it is tried
    // again.
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) break;
    strData.append(buffer, static_cast<size_t>(nRead));
  }
  std::vector<std::string> vecFields;
  size_t nStart = 0;
  for (size_t nEnd = strData.find('\0'); nEnd != std::string::npos; nEnd = strData.find('\0', nStart)) {
    vecFields.push_back(strData.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return vecFields;
}

// One write may take only part of the text, so nDone marks where the next one starts: if 12 of 20
// bytes go out, the next call offers the last 8. An interrupted write is repeated; any other
// failure ends the attempt.
void Answer(const std::string& strAnswer) {
  size_t nDone = 0;
  while (nDone < strAnswer.size()) {
    const ssize_t nWritten = write(STDOUT_FILENO, strAnswer.data() + nDone, strAnswer.size() - nDone);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) return;
    nDone += static_cast<size_t>(nWritten);
  }
}

// The NUL is added as a character because a string built from the literal "CANCEL\0" would stop
// before it.
void Cancel() { Answer(std::string("CANCEL") + '\0'); }

// Takes the row before the column, while gtk_grid_attach wants the column first; the call below
// swaps them.
GtkWidget* AddLabel(GtkGrid* pGrid, const std::string& strText, int nRow, int nColumn, int nWidth, bool bBold) {
  GtkWidget* pLabel = gtk_label_new(nullptr);
  if (bBold) {
    // Escaping shows characters such as "<" and "&" in the text literally instead of reading them
    // as markup. The returned string is ours to free.
    gchar* szMarkup = g_markup_printf_escaped("<b>%s</b>", strText.c_str());
    gtk_label_set_markup(GTK_LABEL(pLabel), szMarkup);
    g_free(szMarkup);
  } else {
    gtk_label_set_text(GTK_LABEL(pLabel), strText.c_str());
  }
  gtk_label_set_line_wrap(GTK_LABEL(pLabel), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(pLabel), 60);
  gtk_label_set_xalign(GTK_LABEL(pLabel), 0.0f);
  gtk_grid_attach(pGrid, pLabel, nColumn, nRow, nWidth, 1);
  return pLabel;
}

}  // namespace

int main() {
  const std::vector<std::string> vecFields = ReadFields();
  if (vecFields.size() != kFieldCount) {
    std::fprintf(stderr, "velmora_proxy_prompt: expected %zu texts on standard input, got %zu; answering Cancel\n",
                 kFieldCount, vecFields.size());
    Cancel();
    return 0;
  }
  // GTK expects UTF-8 in its texts, so every field is checked before one reaches a widget. An
  // empty field passes.
  for (const std::string& strField : vecFields) {
    if (!g_utf8_validate(strField.data(), static_cast<gssize>(strField.size()), nullptr)) {
      std::fprintf(stderr, "velmora_proxy_prompt: a text is not UTF-8; answering Cancel\n");
      Cancel();
      return 0;
    }
  }
  const std::string& strHeader = vecFields[0];
  const std::string& strMessage = vecFields[1];
  const std::string& strDefaultButton = vecFields[2];
  const std::string& strAlternateButton = vecFields[3];
  const std::string& strCheckBox = vecFields[4];
  const std::string& strUsernameTitle = vecFields[5];
  const std::string& strPasswordTitle = vecFields[6];
  const std::string& strUsername = vecFields[7];

  // Unlike gtk_init, which ends the program when no display can be opened, this returns false, so
  // an answer can still be sent.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "velmora_proxy_prompt: no display to show the credential prompt on; answering Cancel\n");
    Cancel();
    return 0;
  }

  GtkWidget* pDialog =
      gtk_dialog_new_with_buttons(strHeader.c_str(), nullptr, GTK_DIALOG_MODAL, strAlternateButton.c_str(),
                                  GTK_RESPONSE_CANCEL, strDefaultButton.c_str(), GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(pDialog), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(pDialog), TRUE);

  GtkWidget* pGrid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(pGrid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(pGrid), 8);
  gtk_container_set_border_width(GTK_CONTAINER(pGrid), 12);
  GtkGrid* pG = GTK_GRID(pGrid);
  AddLabel(pG, strHeader, 0, 0, 2, true);
  AddLabel(pG, strMessage, 1, 0, 2, false);
  AddLabel(pG, strUsernameTitle, 2, 0, 1, false);
  GtkWidget* pUsername = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(pUsername), strUsername.c_str());
  gtk_grid_attach(pG, pUsername, 1, 2, 1, 1);
  AddLabel(pG, strPasswordTitle, 3, 0, 1, false);
  GtkWidget* pPassword = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(pPassword), FALSE);
  // Enter in the password field triggers the dialog's default response, set to OK above.
  gtk_entry_set_activates_default(GTK_ENTRY(pPassword), TRUE);
  gtk_grid_attach(pG, pPassword, 1, 3, 1, 1);
  GtkWidget* pRemember = gtk_check_button_new_with_label(strCheckBox.c_str());
  gtk_grid_attach(pG, pRemember, 0, 4, 2, 1);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(pDialog))), pGrid);
  gtk_widget_show_all(pDialog);
  // The cursor starts in the first field still to be filled: the password when a user name was
  // supplied, otherwise the user name.
  gtk_widget_grab_focus(strUsername.empty() ? pUsername : pPassword);

  // Closing the window gives a response other than OK, so it is answered as Cancel, like the
  // alternate button.
  if (gtk_dialog_run(GTK_DIALOG(pDialog)) == GTK_RESPONSE_OK) {
    // User "ann", password "pw" and a ticked box give 15 bytes: 6 for LOGIN, 2 for the box, 4 and
    // 3 for the texts, each with its NUL.
    std::string strAnswer = std::string("LOGIN") + '\0';
    strAnswer += gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(pRemember)) ? "1" : "0";
    strAnswer += '\0';
    strAnswer += gtk_entry_get_text(GTK_ENTRY(pUsername));
    strAnswer += '\0';
    strAnswer += gtk_entry_get_text(GTK_ENTRY(pPassword));
    strAnswer += '\0';
    Answer(strAnswer);
  } else {
    Cancel();
  }
  // The entries own the texts read above, so they are destroyed only after those have been copied.
  gtk_widget_destroy(pDialog);
  return 0;
}
